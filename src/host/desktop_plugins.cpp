/*
 * Implements the page-callable plugins for dialogs, opening URLs and folders, system information,
 * shell, process control and global shortcuts. Each factory fills a command table and wraps it in
 * a plugin. Commands that may block check their arguments first and then return a coroutine that
 * runs the platform call through spawn_blocking; the others answer at once. The opener turns the
 * scope values that come with a call into allow and deny lists and matches them with one glob
 * routine. Shortcut events run the other way, from the platform backend through a locked table to
 * the handler that sends them to the page's channel.
 */
#include "host/desktop_plugins.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "host/app_host.h"
#include "host/plugins.h"
#include "platform/os_info.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "runtime/executor.h"

namespace tolvex::host {
namespace {

// A plugin over its own command table.
Plugin plugin_over(std::string name, std::shared_ptr<Commands> commands,
                   std::function<Result<void>(AppHost&)> setup = {}) {
  // The command function shares ownership of the table, so the table outlives the factory that
  // filled it. A plugin that passes no set-up gets an empty function.
  Plugin plugin;
  plugin.name = std::move(name);
  plugin.setup = std::move(setup);
  plugin.commands = [commands = std::move(commands)](Invocation& invocation) { return commands->dispatch(invocation); };
  return plugin;
}

// ---- dialog ----------------------------------------------------------------

// Reads the members of a dialog's `options` object; every failure names the
// argument and the command.
class OptionsReader {
 public:
  // Absent options leave the object pointer null without an error, so reads then give defaults.
  // Options of another type record an error at once.
  OptionsReader(const std::optional<json::Value>& options, std::string_view command) : command_(command) {
    if (!options) return;
    // Points into the caller's value, so the reader must not outlive the options it was built
    // from.
    object_ = options->as_object();
    if (object_ == nullptr) error_ = invalid_args_text("options", command_, invalid_type(*options, "an object").message());
  }

  std::string text(std::string_view key) {
    const json::Value* value = member(key);
    if (value == nullptr) return {};
    auto read = ArgReader<std::string>::read(*value);
    // The comma expression records the error and then returns the fallback. The fallback looks
    // like an absent member, so callers must check error() before using what they read.
    if (!read) return note(key, read.error()), std::string();
    return *read;
  }
  bool flag(std::string_view key) {
    const json::Value* value = member(key);
    if (value == nullptr) return false;
    auto read = ArgReader<bool>::read(*value);
    if (!read) return note(key, read.error()), false;
    return *read;
  }
  std::vector<platform::FileFilter> filters() {
    std::vector<platform::FileFilter> out;
    const json::Value* value = member("filters");
    if (value == nullptr) return out;
    const json::Array* list = value->as_array();
    if (list == nullptr) return note("filters", invalid_type(*value, "a sequence")), out;
    for (const auto& item : *list) {
      const json::Object* filter = item.as_object();
      // A malformed filter ends the read. The filters gathered so far are returned too, but the
      // command drops them when it sees the error.
      if (filter == nullptr) return note("filters", invalid_type(item, "a filter object")), out;
      platform::FileFilter f;
      // Name and extensions may each be missing or null, which leaves that field of the filter
      // empty.
      if (const auto* name = filter->find("name"); name != nullptr && !name->is_null()) {
        auto read = ArgReader<std::string>::read(*name);
        if (!read) return note("filters", read.error()), out;
        f.name = *read;
      }
      if (const auto* extensions = filter->find("extensions"); extensions != nullptr && !extensions->is_null()) {
        auto read = ArgReader<std::vector<std::string>>::read(*extensions);
        if (!read) return note("filters", read.error()), out;
        f.extensions = *read;
      }
      out.push_back(std::move(f));
    }
    return out;
  }
  std::optional<std::filesystem::path> path(std::string_view key) {
    auto value = text(key);
    // An empty path text counts as no path.
    if (value.empty()) return std::nullopt;
    return std::filesystem::path(value);
  }

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  const json::Value* member(std::string_view key) const {
    // After the first error further members read as absent, so later reads cannot add errors of
    // their own. A null member is treated like a missing one.
    if (object_ == nullptr || error_) return nullptr;
    const json::Value* value = object_->find(key);
    if (value == nullptr || value->is_null()) return nullptr;
    return value;
  }
  void note(std::string_view key, const Error& cause) {
    // Keeps the first failure, the one the page is told about.
    if (!error_) error_ = invalid_args_text("options", command_, "`" + std::string(key) + "`: " + cause.message());
  }

  std::string command_;
  const json::Object* object_ = nullptr;
  std::optional<std::string> error_;
};

// The parameters are taken by value because they live in the coroutine frame across the
// suspension; the blocking lambda refers to them there.
runtime::Awaitable<Answer> dialog_open(std::shared_ptr<platform::Dialogs> dialogs, platform::OpenDialogOptions options) {
  auto chosen = co_await runtime::spawn_blocking([&dialogs, &options] { return dialogs->open(options); });
  if (!chosen) co_return Answer::error(chosen.error().message());
  // No choice, whether an empty optional or an empty list, answers null and not an error. The test
  // also guards the call to front() below.
  if (!*chosen || (*chosen)->empty()) co_return Answer::null();
  // The shape follows the request, not the result: a single choice is a plain string, while with
  // multiple set even one path comes back as an array.
  if (!options.multiple) co_return to_answer((*chosen)->front().string());
  json::Array paths;
  for (const auto& path : **chosen) paths.emplace_back(path.string());
  co_return Answer::json(json_text(json::Value(std::move(paths))));
}

runtime::Awaitable<Answer> dialog_save(std::shared_ptr<platform::Dialogs> dialogs, platform::SaveDialogOptions options) {
  auto chosen = co_await runtime::spawn_blocking([&dialogs, &options] { return dialogs->save(options); });
  if (!chosen) co_return Answer::error(chosen.error().message());
  if (!*chosen) co_return Answer::null();
  co_return to_answer((*chosen)->string());
}

runtime::Awaitable<Answer> dialog_message(std::shared_ptr<platform::Dialogs> dialogs,
                                          platform::MessageDialogOptions options) {
  co_return to_answer(co_await runtime::spawn_blocking([&dialogs, &options] { return dialogs->message(options); }));
}

// Wraps an answer that is already known, so that a handler's early refusals have the same return
// type as its coroutine calls.
runtime::Awaitable<Answer> ready(Answer answer) { co_return answer; }

// ---- opener ----------------------------------------------------------------

// The part of a URL "path" entries are matched against: what follows
// "<scheme>://", without the fragment, and without the query when any query
// is admitted. None for a URL without "://".
std::optional<std::string_view> host_and_path(std::string_view url, bool drop_query) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find('#'));
  if (drop_query) rest = rest.substr(0, rest.find('?'));
  return rest;
}

bool entry_admits_url(const OpenerScopeEntry& entry, std::string_view url) {
  // A URL pattern takes precedence and must match the whole URL, query and fragment included; the
  // entry's path is then not consulted.
  if (!entry.url.empty()) return wildcard_matches(entry.url, url);
  if (entry.path.empty()) return false;
  auto part = host_and_path(url, entry.query_params);
  // A URL without "://" has no part to match, so a path entry does not admit it.
  return part && wildcard_matches(entry.path, *part);
}

std::string with_text(const json::Value& with) {
  // A string is shown bare, without the quotes its JSON form would have.
  if (const auto* text = with.as_string()) return *text;
  return json_text(with);
}

runtime::Awaitable<Answer> opener_open(std::shared_ptr<platform::Opener> opener, std::string target) {
  co_return to_answer(co_await runtime::spawn_blocking([&opener, &target] { return opener->open(target); }));
}

// Opens a folder only: a file could be a program the default handler runs.
runtime::Awaitable<Answer> opener_open_folder(std::shared_ptr<platform::Opener> opener, std::string path) {
  co_return to_answer(co_await runtime::spawn_blocking([&opener, &path]() -> Result<void> {
    std::error_code ec;
    // The overload with an error code reports a missing or unreadable path as false instead of
    // throwing, so such a path is refused like a file.
    if (!std::filesystem::is_directory(path, ec)) return fail("Not allowed to open path " + path);
    return opener->open(path);
  }));
}

runtime::Awaitable<Answer> opener_reveal(std::shared_ptr<platform::Opener> opener,
                                         std::vector<std::filesystem::path> paths) {
  co_return to_answer(co_await runtime::spawn_blocking([&opener, &paths] { return opener->reveal(paths); }));
}

// Glob matching by backtracking. In a file path pattern a single "*" stays
// within one component and "**" crosses "/"; in a URL pattern "*" crosses anything.
bool glob(std::string_view pattern, std::string_view text, bool file_path) {
  // The whole text must be used up; a match of a mere prefix fails.
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    bool deep = !file_path || (pattern.size() > 1 && pattern[1] == '*');
    // Skips both stars of a "**" in a file pattern. In a URL pattern one star is removed at a
    // time, which gives the same matches because each crosses anything.
    std::string_view rest = pattern.substr(file_path && deep ? 2 : 1);
    // Tries the rest of the pattern at each position, from an empty match up to the end of the
    // text, hence the inclusive bound.
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob(rest, text.substr(skip), file_path)) return true;
      if (skip < text.size() && !deep && text[skip] == '/') return false;
    }
    return false;
  }
  // Everything but the star is literal and case-sensitive. A question mark stands for itself, as
  // the query separator in URL patterns needs.
  if (text.empty() || pattern.front() != text.front()) return false;
  return glob(pattern.substr(1), text.substr(1), file_path);
}

// ---- os --------------------------------------------------------------------

// ---- global-shortcut ------------------------------------------------------

std::string shortcut_event(std::string_view text, std::uint64_t id, platform::ShortcutState state) {
  // The id is the one given at registration, so the press and the release of a shortcut carry the
  // same id.
  json::Object event{{"shortcut", json::Value(text)},
                     {"id", json::Value(id)},
                     {"state", json::Value(state == platform::ShortcutState::pressed ? "Pressed" : "Released")}};
  return json_text(json::Value(std::move(event)));
}

}  // namespace

// ---- dialog ----------------------------------------------------------------

Plugin dialog_plugin(std::shared_ptr<platform::Dialogs> dialogs) {
  auto commands = std::make_shared<Commands>();
  // The handler is a plain lambda that passes its captures by value to a coroutine function, so
  // the running coroutine does not depend on the lambda.
  commands->task("open", args(Optional<json::Value>{"options"}), [dialogs](std::optional<json::Value> raw) {
    OptionsReader reader(raw, "open");
    // Designated initializers run in the order written, so when several options are malformed the
    // first one in this list is reported.
    platform::OpenDialogOptions options{.title = reader.text("title"),
                                        .default_path = reader.path("defaultPath"),
                                        .filters = reader.filters(),
                                        .directory = reader.flag("directory"),
                                        .multiple = reader.flag("multiple")};
    // Must come after the last read, since a failed read yields a default that would otherwise
    // reach the dialog.
    if (reader.error()) return ready(Answer::error(*reader.error()));
    return dialog_open(dialogs, std::move(options));
  });
  commands->task("save", args(Optional<json::Value>{"options"}), [dialogs](std::optional<json::Value> raw) {
    OptionsReader reader(raw, "save");
    platform::SaveDialogOptions options{
        .title = reader.text("title"), .default_path = reader.path("defaultPath"), .filters = reader.filters()};
    if (reader.error()) return ready(Answer::error(*reader.error()));
    return dialog_save(dialogs, std::move(options));
  });
  commands->task("message",
                 args(Required<std::string>{"message"}, Optional<std::string>{"title"}, Optional<std::string>{"kind"},
                      Optional<std::vector<std::string>>{"buttons"}),
                 [dialogs](std::string message, std::optional<std::string> title, std::optional<std::string> kind,
                           std::optional<std::vector<std::string>> buttons) {
                   // Starts as an info message without a title or buttons, and the optional
                   // arguments replace these defaults.
                   platform::MessageDialogOptions options{.title = title.value_or(""),
                                                          .message = std::move(message),
                                                          .kind = platform::MessageKind::info,
                                                          .buttons = buttons.value_or(std::vector<std::string>{})};
                   if (kind && *kind == "warning") {
                     options.kind = platform::MessageKind::warning;
                   } else if (kind && *kind == "error") {
                     // An absent kind and "info" both keep the default; any other unknown text is
                     // refused, not shown as info.
                     options.kind = platform::MessageKind::error;
                   } else if (kind && *kind != "info") {
                     return ready(Answer::error(invalid_args_text(
                         "kind", "message", "unknown variant `" + *kind + "`, expected one of `info`, `warning`, `error`")));
                   }
                   return dialog_message(dialogs, std::move(options));
                 });
  return plugin_over("dialog", std::move(commands));
}

// ---- opener ----------------------------------------------------------------

OpenerScopes opener_scopes(const ScopeValues& command, const ScopeValues& global) {
  // Appends to its target, which lets the two deny lists below collect in one vector.
  auto read = [](const std::vector<json::Value>& values, std::vector<OpenerScopeEntry>& out) {
    for (const auto& value : values) {
      // Entries that are not objects are skipped without an error.
      if (!value.is_object()) continue;
      OpenerScopeEntry entry;
      if (const auto* url = value["url"].as_string()) entry.url = *url;
      if (const auto* path = value["path"].as_string()) entry.path = *path;
      // A missing or non-boolean value reads as false, which keeps the query in the text that the
      // path pattern must match.
      entry.query_params = value["queryParams"].as_bool().value_or(false);
      // An entry without a URL or a path pattern could match nothing, so it is left out.
      if (entry.url.empty() && entry.path.empty()) continue;
      out.push_back(std::move(entry));
    }
  };
  OpenerScopes scopes;
  read(command.allow, scopes.command);
  read(global.allow, scopes.global);
  // Denials of the command and the global scope are merged, because one from either side refuses.
  // Allowances stay in separate lists.
  read(command.deny, scopes.denied);
  read(global.deny, scopes.denied);
  return scopes;
}

bool wildcard_matches(std::string_view pattern, std::string_view text) { return glob(pattern, text, false); }

bool path_glob_matches(std::string_view pattern, std::string_view path) { return glob(pattern, path, true); }

bool url_admitted(const OpenerScopes& scopes, std::string_view url) {
  // Denials are checked first, so a deny entry wins over an allow entry that matches the same URL.
  // Without a matching allow entry the answer is no, so empty scopes admit nothing.
  for (const auto& entry : scopes.denied) {
    if (entry_admits_url(entry, url)) return false;
  }
  for (const auto* list : {&scopes.command, &scopes.global}) {
    for (const auto& entry : *list) {
      if (entry_admits_url(entry, url)) return true;
    }
  }
  return false;
}

bool path_admitted(const OpenerScopes& scopes, std::string_view path) {
  // Relative and empty paths are refused before a pattern is tried.
  if (path.empty() || path.front() != '/') return false;
  for (const auto& entry : scopes.denied) {
    // The entry's path is read as a file glob here, whereas url_admitted matches the same field
    // against host and path. Entries that hold just a URL pattern have no effect on paths.
    if (!entry.path.empty() && path_glob_matches(entry.path, path)) return false;
  }
  for (const auto* list : {&scopes.command, &scopes.global}) {
    for (const auto& entry : *list) {
      if (!entry.path.empty() && path_glob_matches(entry.path, path)) return true;
    }
  }
  return false;
}

Plugin opener_plugin(std::shared_ptr<platform::Opener> opener) {
  auto commands = std::make_shared<Commands>();
  commands->task("open_url",
                 args(Required<std::string>{"url"}, Optional<json::Value>{"with"}, CommandScopeArg{}, GlobalScopeArg{}),
                 [opener](std::string url, std::optional<json::Value> with, ScopeValues command, ScopeValues global) {
                   // A call that names a program to open with is refused before the scopes are
                   // looked at, even for a URL they would admit.
                   if (with) return ready(Answer::error("Not allowed to open url " + url + " with " + with_text(*with)));
                   // The scopes are rebuilt from the values that arrive with the call, so no scope
                   // state is kept between calls.
                   if (!url_admitted(opener_scopes(command, global), url)) {
                     return ready(Answer::error("Not allowed to open url " + url));
                   }
                   return opener_open(opener, std::move(url));
                 });
  commands->task("open_path",
                 args(Required<std::string>{"path"}, Optional<json::Value>{"with"}, CommandScopeArg{}, GlobalScopeArg{}),
                 [opener](std::string path, std::optional<json::Value> with, ScopeValues command, ScopeValues global) {
                   if (with) {
                     return ready(Answer::error("Not allowed to open path " + path + " with " + with_text(*with)));
                   }
                   // Admission by scope is the first of two tests; the coroutine then also
                   // requires the path to be a directory.
                   if (!path_admitted(opener_scopes(command, global), path)) {
                     return ready(Answer::error("Not allowed to open path " + path));
                   }
                   return opener_open_folder(opener, std::move(path));
                 });
  commands->task("reveal_item_in_dir",
                 args(Optional<std::string>{"path"}, Optional<std::vector<std::string>>{"paths"}),
                 [opener](std::optional<std::string> path, std::optional<std::vector<std::string>> paths) {
                   std::vector<std::filesystem::path> all;
                   // Both arguments may be given: the single path comes first, then the list in
                   // its order.
                   if (path) all.emplace_back(*path);
                   for (const auto& p : paths.value_or(std::vector<std::string>{})) all.emplace_back(p);
                   // Covers absent arguments as well as an empty list, and names "path" as the
                   // missing key in both cases.
                   if (all.empty()) {
                     return ready(Answer::error(missing_key_text("path", "reveal_item_in_dir")));
                   }
                   return opener_reveal(opener, std::move(all));
                 });
  return plugin_over("opener", std::move(commands));
}

// ---- os --------------------------------------------------------------------

std::optional<std::string> bcp47_from_posix_locale(std::string_view value) {
  // Cuts the modifier, then the charset: "de_DE.UTF-8@euro" becomes "de_DE.UTF-8", then "de_DE",
  // and finally "de-DE". Both cuts precede the test below, so "C.UTF-8" is recognised as "C" and
  // gives none.
  value = value.substr(0, value.find('@'));
  value = value.substr(0, value.find('.'));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::string tag(value);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::optional<std::string> locale_from_environment(const EnvironmentGetter& getenv) {
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = getenv(name);
    // The first variable that is set and not empty decides, even when it gives no tag: with
    // LC_ALL=C and LANG=de_DE.UTF-8 the result is none. Unset and empty variables are passed over.
    if (value && !value->empty()) return bcp47_from_posix_locale(*value);
  }
  return std::nullopt;
}

Plugin os_plugin(OsPluginOptions options) {
  // Each source that the options leave empty falls back to the platform's function.
  EnvironmentGetter getenv = options.getenv ? std::move(options.getenv) : EnvironmentGetter(platform::environment_variable);
  auto release = options.kernel_release ? std::move(options.kernel_release)
                                        : std::function<Result<std::string>()>(platform::kernel_release);
  auto commands = std::make_shared<Commands>();
  commands->at_once("arch", args(), [] { return std::string(platform::cpu_architecture()); });
  commands->at_once("exe_extension", args(), [] { return std::string(); });
  commands->at_once("family", args(), [] { return std::string("unix"); });
  // The environment is read when the command runs, not when the plugin is built.
  commands->at_once("locale", args(), [getenv] { return locale_from_environment(getenv); });
  commands->at_once("os_type", args(), [] { return std::string("linux"); });
  commands->at_once("platform", args(), [] { return std::string("linux"); });
  commands->at_once("version", args(), [release] { return release(); });
  return plugin_over("os", std::move(commands));
}

// ---- shell -----------------------------------------------------------------

Plugin shell_plugin() {
  // Both commands exist but answer with a refusal that names the argument; neither starts a
  // process nor consults a scope.
  auto commands = std::make_shared<Commands>();
  commands->at_once("execute", args(Required<std::string>{"program"}), [](const std::string& program) {
    return Answer::error("program not allowed on the configured shell scope: " + program);
  });
  commands->at_once("open", args(Required<std::string>{"path"}), [](const std::string& path) {
    return Answer::error("path not allowed on the configured shell scope: " + path);
  });
  return plugin_over("shell", std::move(commands));
}

// ---- process ---------------------------------------------------------------

Plugin process_plugin(ProcessPluginOptions options) {
  // Defaults are filled in before the options become const, so the restart handler can call these
  // two without a test. The hooks without a default are tested at the call.
  if (!options.executable) options.executable = platform::current_executable;
  if (!options.spawn) options.spawn = platform::spawn_detached;
  auto shared = std::make_shared<const ProcessPluginOptions>(std::move(options));
  auto commands = std::make_shared<Commands>();
  commands->at_once("exit", args(AppHandle{}, Optional<std::int64_t>{"code"}),
                    [](AppHost* app, std::optional<std::int64_t> code) -> Result<void> {
                      std::int64_t value = code.value_or(0);
                      // Checked before the narrowing cast, which would turn 4294967296 into 0 and
                      // report success.
                      if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
                        return fail(invalid_args_text("code", "exit", "the exit code does not fit a 32-bit integer"));
                      }
                      app->exit(static_cast<int>(value));
                      return {};
                    });
  commands->at_once("restart", args(AppHandle{}), [shared](AppHost* app) -> Result<void> {
    // Resolved first, so a failure here is answered before the hook has run or a process has
    // started.
    auto executable = shared->executable();
    if (!executable) return std::unexpected(executable.error());
    std::vector<std::string> arguments = shared->arguments ? shared->arguments() : std::vector<std::string>{};
    // Runs right before the spawn, after the arguments have been collected. When the spawn then
    // fails, the hook has already run.
    if (shared->before_spawn) shared->before_spawn();
    if (auto started = shared->spawn(*executable, arguments); !started) return std::unexpected(started.error());
    // Reached once the new process has started; on a failed spawn this instance keeps running and
    // the page gets the error.
    app->exit(0);
    return {};
  });
  return plugin_over("process", std::move(commands));
}

// ---- global-shortcut -------------------------------------------------------

GlobalShortcuts::GlobalShortcuts(std::shared_ptr<platform::GlobalShortcutBackend> backend)
    : backend_(std::move(backend)) {
  // The listener captures this object's address, so the object must stay in place while the
  // listener is set. The backend is used without a test and must not be null.
  backend_->set_listener(
      [this](const platform::Shortcut& shortcut, platform::ShortcutState state) { deliver(shortcut, state); });
}

// The backend is shared and may outlive this object, so the listener that refers to it is removed.
GlobalShortcuts::~GlobalShortcuts() { backend_->set_listener({}); }

Result<void> GlobalShortcuts::register_shortcut(std::string_view text, Handler handler) {
  // The parsed shortcut is the table's key, so two spellings that parse to equal shortcuts count
  // as the same one.
  auto shortcut = platform::parse_shortcut(text);
  if (!shortcut) return std::unexpected(shortcut.error());
  // Held across the backend call, so that the check, the registration and the table entry form one
  // step for other threads.
  std::lock_guard lock(mutex_);
  if (entries_.contains(*shortcut)) return fail("shortcut " + shortcut->text() + " is already registered");
  if (auto r = backend_->register_shortcut(*shortcut); !r) return std::unexpected(r.error());
  // Stored after the backend has accepted, so a refused shortcut leaves no entry.
  entries_[*shortcut] = Entry{std::make_shared<const Handler>(std::move(handler))};
  return {};
}

Result<void> GlobalShortcuts::unregister(std::string_view text) {
  auto shortcut = platform::parse_shortcut(text);
  if (!shortcut) return std::unexpected(shortcut.error());
  std::lock_guard lock(mutex_);
  auto it = entries_.find(*shortcut);
  if (it == entries_.end()) return fail("shortcut " + shortcut->text() + " is not registered");
  // The entry is erased after the backend lets go; if it fails, the shortcut stays listed with its
  // handler.
  if (auto r = backend_->unregister_shortcut(*shortcut); !r) return std::unexpected(r.error());
  entries_.erase(it);
  return {};
}

bool GlobalShortcuts::is_registered(std::string_view text) const {
  auto shortcut = platform::parse_shortcut(text);
  // Text that does not parse is simply not registered; the parse error is not reported.
  if (!shortcut) return false;
  std::lock_guard lock(mutex_);
  return entries_.contains(*shortcut);
}

void GlobalShortcuts::deliver(const platform::Shortcut& shortcut, platform::ShortcutState state) const {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(shortcut);
    // An event for a shortcut that has no entry is dropped.
    if (it == entries_.end()) return;
    // Copying the pointer under the lock keeps the handler alive if another thread unregisters the
    // shortcut meanwhile. The call below runs outside the lock, so a handler may itself register
    // or unregister.
    handler = it->second.handler;
  }
  if (*handler) (*handler)(shortcut, state);
}

Plugin global_shortcut_plugin(std::shared_ptr<GlobalShortcuts> shortcuts) {
  auto commands = std::make_shared<Commands>();
  // Shared by all calls of the command, so ids keep rising across them. An id is taken before the
  // attempt, so a failed registration uses one up too.
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  commands->at_once(
      "register", args(Required<std::vector<std::string>>{"shortcuts"}, ChannelArg{"handler"}),
      [shortcuts, next_id](const std::vector<std::string>& texts, std::shared_ptr<Channel> channel) -> Result<void> {
        // The texts registered by this call, kept for undoing them. The call takes all or none: if
        // the third of three fails, the first two are released again. A text listed twice fails at
        // its second place and undoes the call as well.
        std::vector<std::string> done;
        for (const auto& text : texts) {
          std::uint64_t id = next_id->fetch_add(1);
          auto r = shortcuts->register_shortcut(
              text, [channel, text, id](const platform::Shortcut&, platform::ShortcutState state) {
                // The handler holds the channel, which therefore lives at least as long as the
                // registration.
                channel->send_json(shortcut_event(text, id, state));
              });
          if (!r) {
            // Failures while undoing are ignored, so that the page gets the error that stopped the
            // registration.
            for (const auto& registered : done) (void)shortcuts->unregister(registered);
            return std::unexpected(r.error());
          }
          done.push_back(text);
        }
        return {};
      });
  commands->at_once("unregister", args(Required<std::vector<std::string>>{"shortcuts"}),
                    [shortcuts](const std::vector<std::string>& texts) -> Result<void> {
                      for (const auto& text : texts) {
                        // Stops at the first failure; the texts before it stay unregistered and
                        // those after it are not tried.
                        if (auto r = shortcuts->unregister(text); !r) return r;
                      }
                      return {};
                    });
  return plugin_over("global-shortcut", std::move(commands), [shortcuts](AppHost& app) -> Result<void> {
    // Makes the shortcut table available as a service of the app, besides the reference that the
    // command handlers hold.
    app.manage(shortcuts);
    return {};
  });
}

}  // namespace tolvex::host
