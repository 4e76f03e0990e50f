// host/desktop_plugins: the plugins of the full instance that stand between
// the pages and the desktop: "dialog", "opener", "os", "shell", "process"
// and "global-shortcut". Each is a factory returning a host::Plugin over a
// platform interface, so tests run them over the simulated platform parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/acl.h"
#include "platform/dialogs.h"
#include "platform/global_shortcuts.h"
#include "platform/opener.h"

namespace tolvex::host {

struct Plugin;

// ---- dialog ----------------------------------------------------------------

// "plugin:dialog|open" (`options`: directory, multiple, title, defaultPath,
// filters [{name, extensions}]) answers the chosen path, the list of paths
// with `multiple`, or null when cancelled; "save" (`options`: title,
// defaultPath, filters) a path or null; "message" (`message`, `title`,
// `kind` "info"|"warning"|"error", `buttons` list of labels) the pressed
// button's label. Each call waits for the user on the blocking pool.
[[nodiscard]] Plugin dialog_plugin(std::shared_ptr<platform::Dialogs> dialogs);

// ---- opener ----------------------------------------------------------------

// One scope value: either `url`, a pattern over the whole URL, or `path`, a
// pattern over a URL's host and path (with its "?query" unless
// `query_params`, which admits any query), and for open_path a pattern over
// the file path. In URL patterns "*" matches any run of characters; in file
// path patterns "*" matches within one path component and "**" any run.
struct OpenerScopeEntry {
  std::string url;
  std::string path;
  bool query_params = false;
};

// The scopes the opener checks, as the command authority hands them to a
// call (`Invocation::grant`): the command's own scope and the module's
// global scope. A call admitted with no scope values may open nothing.
struct OpenerScopes {
  std::vector<OpenerScopeEntry> command;
  std::vector<OpenerScopeEntry> global;
  std::vector<OpenerScopeEntry> denied;  // the deny values of both
};
// Reads scope values: objects with `url` or `path` (texts) and `queryParams`
// (a boolean); values of any other form admit nothing.
[[nodiscard]] OpenerScopes opener_scopes(const ScopeValues& command, const ScopeValues& global);

// "*" matches any run of characters (empty included); everything else itself.
[[nodiscard]] bool wildcard_matches(std::string_view pattern, std::string_view text);
// The file-path glob: "**" any run, "*" any run without "/".
[[nodiscard]] bool path_glob_matches(std::string_view pattern, std::string_view path);
// True when an entry of either list admits the URL and no denied one does.
[[nodiscard]] bool url_admitted(const OpenerScopes& scopes, std::string_view url);
// True when the path is absolute, a "path" entry of either list matches it
// and no denied one does.
[[nodiscard]] bool path_admitted(const OpenerScopes& scopes, std::string_view path);

// "plugin:opener|open_url" (`url`, `with`), "open_path" (`path`, `with`) and
// "reveal_item_in_dir" (`path` or `paths`), checked against the scopes the
// call was admitted with. A URL or path outside them is refused with "Not
// allowed to open url <url>" / "Not allowed to open path <path>"; so is a
// path that is not a folder (opening a file could start a program); any
// `with` other than absent or null is refused, since the default program is
// the only one the opener uses.
[[nodiscard]] Plugin opener_plugin(std::shared_ptr<platform::Opener> opener);

// ---- os --------------------------------------------------------------------

using EnvironmentGetter = std::function<std::optional<std::string>(std::string_view name)>;

struct OsPluginOptions {
  EnvironmentGetter getenv;                         // empty: the process environment
  std::function<Result<std::string>()> kernel_release;  // empty: platform::kernel_release
};

// A POSIX locale name as a BCP-47 tag: "de_DE.UTF-8" -> "de-DE",
// "sr_RS@latin" -> "sr-RS", "en" -> "en"; "C", "POSIX", "C.UTF-8" and an
// empty value -> none.
[[nodiscard]] std::optional<std::string> bcp47_from_posix_locale(std::string_view value);
// The first non-empty of LC_ALL, LC_MESSAGES and LANG, as BCP-47 (none when
// all are unset or the one found names the C locale).
[[nodiscard]] std::optional<std::string> locale_from_environment(const EnvironmentGetter& getenv);

// "plugin:os|arch", "exe_extension" (""), "family" ("unix"), "locale" (tag or
// null), "os_type" ("linux"), "platform" ("linux"), "version" (kernel release).
[[nodiscard]] Plugin os_plugin(OsPluginOptions options = {});

// ---- shell -----------------------------------------------------------------

// "plugin:shell|execute" and "open": the program grants the shell no scope,
// so every call is refused ("program not allowed on the configured shell
// scope: <program>", "path not allowed on the configured shell scope:
// <path>") and nothing is ever started.
[[nodiscard]] Plugin shell_plugin();

// ---- process ---------------------------------------------------------------

struct ProcessPluginOptions {
  // The process's own arguments after the program path; required for restart.
  std::function<std::vector<std::string>()> arguments;
  // Empty: platform::current_executable / platform::spawn_detached.
  std::function<Result<std::filesystem::path>()> executable;
  std::function<Result<void>(const std::filesystem::path&, const std::vector<std::string>&)> spawn;
  // Runs on the main thread just before the new process starts (the app
  // releases its single-instance lock here, so the new process does not hand
  // over to this one). May be empty.
  std::function<void()> before_spawn;
};

// "plugin:process|exit" (`code`, default 0) ends the application with the
// code; "restart" starts the own executable with the own arguments, detached,
// then ends the application with 0. A failed start answers its error and the
// process keeps running.
[[nodiscard]] Plugin process_plugin(ProcessPluginOptions options);

// ---- global-shortcut -------------------------------------------------------

// The application's keyboard shortcuts, registered as a service by the
// "global-shortcut" plugin (which starts with none). Texts are read by
// platform::parse_shortcut, so "ctrl+w" and "Ctrl+W" are one shortcut.
//
// Threading: every method from any thread. Handlers run on the thread the
// backend reports keys on, outside the facility's lock, so a handler may
// register or unregister shortcuts.
//
//   auto shortcuts = app.state<host::GlobalShortcuts>();
//   if (!shortcuts->is_registered("Ctrl+W"))
//     (void)shortcuts->register_shortcut("Ctrl+W", [](const platform::Shortcut&, platform::ShortcutState s) {...});
class GlobalShortcuts {
 public:
  using Handler = std::function<void(const platform::Shortcut&, platform::ShortcutState)>;

  explicit GlobalShortcuts(std::shared_ptr<platform::GlobalShortcutBackend> backend);
  // Detaches from the backend, which may outlive the facility.
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Fails on a text that does not read, with "shortcut <canonical> is already
  // registered", or with the backend's error.
  [[nodiscard]] Result<void> register_shortcut(std::string_view text, Handler handler);
  // Fails on a text that does not read or with "shortcut <canonical> is not registered".
  [[nodiscard]] Result<void> unregister(std::string_view text);
  // False also for a text that does not read.
  [[nodiscard]] bool is_registered(std::string_view text) const;

 private:
  struct Entry {
    std::shared_ptr<const Handler> handler;
  };
  void deliver(const platform::Shortcut& shortcut, platform::ShortcutState state) const;

  std::shared_ptr<platform::GlobalShortcutBackend> backend_;
  mutable std::mutex mutex_;  // guards entries_
  std::map<platform::Shortcut, Entry> entries_;
};

// "plugin:global-shortcut|register" (`shortcuts`: texts, `handler`: a
// channel; every press and release of each is sent on it as
// {"shortcut": text as given, "id": n, "state": "Pressed"|"Released"}, with n
// counting registrations of this plugin from 1) and "unregister"
// (`shortcuts`). A register that fails for one text registers none of them.
[[nodiscard]] Plugin global_shortcut_plugin(std::shared_ptr<GlobalShortcuts> shortcuts);

}  // namespace tolvex::host
