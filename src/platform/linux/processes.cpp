/*
 * Answers questions about running processes from /proc, reading it anew on each call and keeping
 * no state. Results are therefore momentary: a process can end, or its pid be reused, right after
 * the answer.
 */
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/detection_layers.h"

namespace tolvex::platform::linux_impl {

namespace {

// Serves both folder names and the parent field. Text that is empty, not wholly digits or too
// large for 32 bits gives nothing.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

class ProcProcesses final : public Processes {
 public:
  std::optional<std::string> image_path(std::uint32_t pid) override {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    const auto n = ::readlink(link.c_str(), buffer, sizeof(buffer));
    // readlink adds no closing zero and cuts a long path silently, so a result that fills the
    // buffer may be incomplete and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(n));
    // An executable replaced on disk while it runs (an update) keeps its name.
    constexpr std::string_view kDeleted = " (deleted)";
    // "/opt/app (deleted)" becomes "/opt/app".
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
  }

  // Processes that end during the walk are left out, so a parent may appear as a value without
  // being a key. If /proc can't be opened the map is empty.
  std::map<std::uint32_t, std::uint32_t> parent_map() override {
    std::map<std::uint32_t, std::uint32_t> parents;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return parents;
    while (const dirent* entry = ::readdir(dir)) {
      const auto pid = parse_pid(entry->d_name);
      if (!pid) continue;
      if (auto parent = read_parent(*pid)) parents.emplace(*pid, *parent);
    }
    ::closedir(dir);
    return parents;
  }

  std::optional<std::string> file_description(const std::string&) override { return std::nullopt; }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  // The fourth field of /proc/<pid>/stat, counted from after the last ")"
  // (the command name may hold spaces and parentheses).
  static std::optional<std::uint32_t> read_parent(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    // The "e" opens the file close-on-exec, so a child started meanwhile does not inherit it.
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    char buffer[1024];
    const auto n = std::fread(buffer, 1, sizeof(buffer), file);
    std::fclose(file);
    std::string_view text(buffer, n);
    // For "90 (my (app)) S 812 90" this leaves " S 812 90", and the steps below reduce it to
    // "812".
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    // " S 1234 ..." : the state, then the parent.
    auto skip_spaces = [&] {
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    };
    skip_spaces();
    const auto state_end = text.find(' ');
    if (state_end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(state_end);
    skip_spaces();
    const auto parent_end = text.find(' ');
    // With no blank after the parent, substr takes all that is left, and parse_pid still refuses
    // anything but a number.
    return parse_pid(text.substr(0, parent_end));
  }
};

}  // namespace

std::shared_ptr<Processes> proc_processes() { return std::make_shared<ProcProcesses>(); }

}  // namespace tolvex::platform::linux_impl
