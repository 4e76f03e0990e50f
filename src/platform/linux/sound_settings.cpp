/*
 * Opens the desktop's sound settings by starting an external program. open() goes through the
 * candidate list in order, looks each one up with find_on_path() and spawns the first that is
 * found. The child runs on independently, and a detached thread waits for it so that it does not
 * remain as a zombie.
 */
#include "platform/linux/sound_settings.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "log/log.h"
#include "platform/linux/detail/spawn.h"
#include "runtime/threads.h"

namespace tolvex::platform::linux_impl {
namespace {

constexpr std::string_view kTarget = "tolvex_desktop::platform::sound_settings";

// Searches from left to right and skips empty entries: "/a::/b" looks in "/a" and then "/b". The
// regular-file test is needed because folders usually carry the execute permission too.
std::optional<std::filesystem::path> find_on_path(const std::string& program, const std::string& search_path) {
  std::string_view rest = search_path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto folder = rest.substr(0, colon);
    // After the last entry there is no colon, and the empty rest ends the loop.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (folder.empty()) continue;
    auto candidate = std::filesystem::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

class ProgramSoundSettings final : public SoundSettings {
 public:
  ProgramSoundSettings(std::vector<SoundSettingsProgram> programs, std::string search_path)
      : programs_(std::move(programs)), search_path_(std::move(search_path)) {}

  Result<void> open() override {
    std::string path = search_path_;
    // $PATH is read at each call, so a later change of the environment counts.
    if (path.empty()) {
      const char* env = std::getenv("PATH");
      path = env != nullptr ? env : "";
    }
    for (const auto& candidate : programs_) {
      auto found = find_on_path(candidate.program, path);
      if (!found) continue;
      // argv[0] is the full path that was found, followed by the candidate's own arguments.
      std::vector<std::string> argv{found->string()};
      argv.insert(argv.end(), candidate.args.begin(), candidate.args.end());
      auto pid = spawn_program({.program = found->string(), .argv = std::move(argv)});
      // A program that was found but cannot be started ends the call with its error; later
      // candidates are not tried.
      if (!pid) return std::unexpected(pid.error());
      // Not waited for; a detached thread collects its end.
      std::thread([pid = *pid] {
        runtime::name_this_thread("child-reaper");
        int status = 0;
        // Repeats only when a signal interrupts the wait. The thread captures just the process id,
        // so it may outlive this object.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    log::warn(kTarget, "no sound settings program found on PATH; nothing opened");
    return {};
  }

 private:
  std::vector<SoundSettingsProgram> programs_;
  std::string search_path_;
};

}  // namespace

// The order is the preference: the first one installed wins, even if several are.
std::vector<SoundSettingsProgram> default_sound_settings_programs() {
  return {
      {"gnome-control-center", {"sound"}},
      {"systemsettings", {"kcm_pulseaudio"}},
      {"xfce4-settings-manager", {}},
      {"pavucontrol", {}},
  };
}

std::shared_ptr<SoundSettings> make_sound_settings(std::vector<SoundSettingsProgram> programs,
                                                   std::string search_path) {
  return std::make_shared<ProgramSoundSettings>(std::move(programs), std::move(search_path));
}

}  // namespace tolvex::platform::linux_impl
