#include "platform/linux/opener.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/detail/dbus_bus.h"
#include "platform/linux/detail/spawn.h"
#include "runtime/threads.h"

namespace tolvex::platform::linux_impl {
namespace {

// Starts `program` with one argument and waits at most `wait` for its end; a
// detached thread collects its exit, so that no zombie stays behind. A program
// that ends within the wait with a status other than 0 did not hand the
// target over (no handler for it, a browser that would not start): that is an
// error. One still running after the wait has handed it over as far as we can
// tell. Its output goes nowhere: the handler it starts (a browser) inherits it, and
// what they write can hold what the user opens next (a sign-in link with its tokens,
// which a browser that cannot hand it back prints), so none of it reaches our log.
Result<void> spawn_reaped(const std::string& program, const std::string& argument, std::chrono::milliseconds wait) {
  auto pid = spawn_program({.program = program, .argv = {program, argument}, .quiet = true});
  if (!pid) return std::unexpected(pid.error());
  struct Exit {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<int> status;  // guarded by mutex
  };
  auto exit = std::make_shared<Exit>();
  std::thread([pid = *pid, exit] {
    runtime::name_this_thread("opener-wait");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(exit->mutex);
    exit->status = status;
    exit->ended.notify_all();
  }).detach();
  std::unique_lock lock(exit->mutex);
  if (!exit->ended.wait_for(lock, wait, [&] { return exit->status.has_value(); })) return {};
  const int status = *exit->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return fail(program + " could not open " + argument + " (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
  }
  return fail(program + " could not open " + argument + " (ended by signal " + std::to_string(WTERMSIG(status)) + ")");
}

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(XdgOpenerOptions options = {});

  [[nodiscard]] Result<void> open(std::string_view target) override;
  [[nodiscard]] Result<void> reveal(std::span<const std::filesystem::path> paths) override;

 private:
  [[nodiscard]] Result<void> show_items(std::span<const std::filesystem::path> paths) const;

  XdgOpenerOptions options_;
};

}  // namespace

XdgOpener::XdgOpener(XdgOpenerOptions options) : options_(std::move(options)) {}

Result<void> XdgOpener::open(std::string_view target) {
  if (target.empty()) return fail("nothing to open: the target is empty");
  if (target.front() == '-') return fail("refusing to open \"" + std::string(target) + "\": it starts with \"-\"");
  return spawn_reaped(options_.program, std::string(target), options_.hand_over_wait);
}

Result<void> XdgOpener::show_items(std::span<const std::filesystem::path> paths) const {
  auto bus = connect_bus(options_.bus_address);
  if (!bus) return std::unexpected(bus.error());
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
      g_variant_builder_clear(&uris);
      return fail(take_gerror(error, "cannot make a URI of " + path.string()));
    }
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(options_.bus_timeout.count()), nullptr, &error);
  if (reply == nullptr) return fail(take_gerror(error, "ShowItems failed"));
  g_variant_unref(reply);
  return {};
}

Result<void> XdgOpener::reveal(std::span<const std::filesystem::path> paths) {
  if (paths.empty()) return fail("nothing to reveal: no path given");
  for (const auto& path : paths) {
    if (!path.is_absolute()) return fail("cannot reveal " + path.string() + ": not an absolute path");
  }
  auto shown = show_items(paths);
  if (shown) return {};
  // No file manager on the bus: open the folders that hold the files.
  std::set<std::filesystem::path> opened;
  for (const auto& path : paths) {
    auto folder = path.parent_path();
    if (!opened.insert(folder).second) continue;
    if (auto r = open(folder.string()); !r) {
      return fail("cannot reveal " + path.string() + ": " + shown.error().message() + "; " + r.error().message());
    }
  }
  return {};
}

std::unique_ptr<Opener> make_xdg_opener(XdgOpenerOptions options) { return std::make_unique<XdgOpener>(std::move(options)); }

}  // namespace tolvex::platform::linux_impl
