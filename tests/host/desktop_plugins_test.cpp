/*
 * Drives the desktop plugins through command calls on a running host, mostly with simulated
 * platform objects behind them. A typical test adds a plugin to the harness's app, starts the
 * host, sends a command by its full name with JSON arguments and compares the answer; then it asks
 * the simulated object what reached it. Plugins go in before start, and the simulated objects are
 * shared pointers, so test and plugin work on the same one. Scope matching, locale names, shortcut
 * texts and GlobalShortcuts are also tested directly, without a host.
 */
#include "host/desktop_plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "harness.h"
#include "host/plugins.h"
#include "platform/sim/dialogs.h"
#include "platform/sim/global_shortcuts.h"
#include "platform/files.h"
#include "platform/sim/opener.h"
#include "support/command_grants.h"
#include "support/temp_dir.h"

namespace tolvex::host {
namespace {

using testing::HostHarness;

// Encodes the text as JSON, so that the comparison covers the quotes: Ok is expected as "Ok".
Answer text_answer(std::string_view text) { return Answer::json(json_string(text)); }

// ---- dialog ----------------------------------------------------------------

class DialogPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.app().plugins().add(dialog_plugin(dialogs)));
    h.start();
  }
  std::shared_ptr<platform::sim::SimDialogs> dialogs = std::make_shared<platform::sim::SimDialogs>();
  HostHarness h;
};

TEST_F(DialogPlugin, OpenAnswersPathListOrNullAndPassesTheOptions) {
  // Sets the answer for the next open call; a single choice comes back as plain text, not as a
  // list of one.
  dialogs->script_open(std::vector<std::filesystem::path>{"/home/u/Recordings"});
  EXPECT_EQ(h.call("plugin:dialog|open", R"({"options":{"directory":true}})"), text_answer("/home/u/Recordings"));

  dialogs->script_open(std::vector<std::filesystem::path>{"/a/x.wav", "/a/y y.wav"});
  EXPECT_EQ(h.call("plugin:dialog|open",
                   R"({"options":{"multiple":true,"title":"Pick","defaultPath":"/a",)"
                   R"("filters":[{"name":"Audio","extensions":["wav","mp3"]}]}})"),
            Answer::json(R"(["/a/x.wav","/a/y y.wav"])"));

  // No value means the chooser was cancelled, which the page sees as null, not as an error.
  dialogs->script_open(std::nullopt);
  EXPECT_EQ(h.call("plugin:dialog|open", R"({"options":{"directory":true}})"), Answer::null());
  // No options at all is a plain file chooser.
  EXPECT_EQ(h.call("plugin:dialog|open", "{}"), Answer::null());

  auto requests = dialogs->open_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], (platform::OpenDialogOptions{.directory = true}));
  EXPECT_EQ(requests[1], (platform::OpenDialogOptions{.title = "Pick",
                                                      .default_path = std::filesystem::path("/a"),
                                                      .filters = {{"Audio", {"wav", "mp3"}}},
                                                      .multiple = true}));
  EXPECT_EQ(requests[3], platform::OpenDialogOptions{});
}

TEST_F(DialogPlugin, BadOptionsAndPlatformErrorsBecomeFailures) {
  // Each error has to name the field at fault, so fragment is searched for in the text rather than
  // compared whole.
  const struct {
    const char* args;
    const char* fragment;
  } cases[] = {
      {R"({"options":5})", "options"},
      {R"({"options":{"directory":"yes"}})", "`directory`"},
      {R"({"options":{"filters":[{"name":"A","extensions":"wav"}]}})", "`filters`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Answer a = h.call("plugin:dialog|open", c.args);
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.text().find(c.fragment), std::string::npos) << a.text();
  }
  // Options are checked before the platform is asked, so none of the three opened a dialog.
  EXPECT_TRUE(dialogs->open_requests().empty());

  dialogs->script_save(fail("no file chooser available: the desktop portal cannot be reached (gone)"));
  EXPECT_EQ(h.call("plugin:dialog|save", R"({"options":{"defaultPath":"/tmp/report.pdf"}})"),
            Answer::error("no file chooser available: the desktop portal cannot be reached (gone)"));
  dialogs->script_save(std::filesystem::path("/tmp/out.pdf"));
  EXPECT_EQ(h.call("plugin:dialog|save", "{}"), text_answer("/tmp/out.pdf"));
  // The scripted path was used up by the call above; with nothing scripted the simulated dialog
  // cancels.
  EXPECT_EQ(h.call("plugin:dialog|save", "{}"), Answer::null());
}

TEST_F(DialogPlugin, MessageAnswersThePressedButton) {
  // With nothing scripted the simulated dialog answers the first button, here Yes; without a
  // button list the answer is Ok.
  EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"Quit?","title":"T","kind":"warning","buttons":["Yes","No"]})"),
            text_answer("Yes"));
  dialogs->script_message(std::string("No"));
  EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"Quit?","buttons":["Yes","No"]})"), text_answer("No"));
  EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"Saved"})"), text_answer("Ok"));
  // An unknown kind and a missing message are refused before a dialog is shown, which is why three
  // requests are counted below and not five.
  EXPECT_FALSE(h.call("plugin:dialog|message", R"({"message":"m","kind":"fatal"})").ok());
  EXPECT_FALSE(h.call("plugin:dialog|message", "{}").ok());

  auto requests = dialogs->message_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], (platform::MessageDialogOptions{
                             .title = "T", .message = "Quit?", .kind = platform::MessageKind::warning,
                             .buttons = {"Yes", "No"}}));
}

// ---- opener ----------------------------------------------------------------

// Scope values of the forms the allow-list hands the opener.
json::Value scope_url(std::string url) { return json::Value(json::Object{{"url", json::Value(std::move(url))}}); }
json::Value scope_path(std::string path, bool query_params = false) {
  json::Object o{{"path", json::Value(std::move(path))}};
  if (query_params) o.set("queryParams", json::Value(true));
  return json::Value(std::move(o));
}
// Scopes granted to the plugin as a whole; opener_scopes joins them with those of one command.
const ScopeValues kGlobal{.allow = {scope_url("mailto:*"), scope_url("tel:*"), scope_url("http://*"),
                                    scope_url("https://*")},
                          .deny = {}};
// A star matches any run of characters; an entry without one has to match in full. The two path
// entries begin with a placeholder that stays as written.
const ScopeValues kOpenUrl{.allow = {scope_path("$TOLVEX_WEB_HOST/analytics/signin"),
                                     scope_url("ms-settings:privacy-microphone"),
                                     scope_url("x-apple.systempreferences:com.apple.preference.notifications?id=*"),
                                     scope_path("$TOLVEX_WEB_HOST/analytics/desktop/*", true)},
                           .deny = {}};
const ScopeValues kOpenPath{.allow = {scope_path("/**")}, .deny = {}};

TEST(OpenerScope, UrlsAndPathsAgainstTheProgramsScopes) {
  const auto scopes = opener_scopes(kOpenUrl, kGlobal);
  // The first four pass through the plugin-wide patterns. The microphone page matches its own
  // entry letter for letter, so the camera page fails; the notification link passes because its id
  // falls under the star.
  const struct {
    const char* url;
    bool admitted;
  } urls[] = {
      {"https://tolvex.example/help", true},
      {"http://localhost:3000/x?y=1", true},
      {"mailto:support@tolvex.example", true},
      {"tel:+15551234", true},
      {"ms-settings:privacy-microphone", true},
      {"ms-settings:privacy-camera", false},
      {"x-apple.systempreferences:com.apple.preference.notifications?id=com.tolvex.desktop", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tolvex://auth/callback", false},
      {"ftp://example.com/", false},
      {"", false},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_admitted(scopes, c.url), c.admitted);
  }
  // The placeholder is never expanded: those entries admit nothing of their own.
  EXPECT_FALSE(url_admitted(opener_scopes(kOpenUrl, {}), "https://app.example/analytics/signin"));
  // Values of other forms admit nothing; a deny value wins.
  EXPECT_FALSE(url_admitted(opener_scopes({.allow = {json::Value("https://*"), json::Value(1)}, .deny = {}}, {}),
                            "https://a.example/"));
  // The address passes tel:* in the allow list and is still refused, since the same pattern is
  // denied.
  EXPECT_FALSE(url_admitted(opener_scopes(kOpenUrl, {.allow = kGlobal.allow, .deny = {scope_url("tel:*")}}), "tel:1"));
  const auto path_scopes = opener_scopes(kOpenPath, kGlobal);
  const struct {
    const char* path;
    bool admitted;
  } paths[] = {
      {"/home/u/Recordings", true},
      {"/home/u/My Recordings/a b.wav", true},
      {"/", true},
      {"relative/file.txt", false},
      {"~/file.txt", false},
      {"", false},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_admitted(path_scopes, c.path), c.admitted);
  }
}

TEST(OpenerScope, PathEntriesMatchHostAndPathOfTheUrl) {
  OpenerScopes scopes;
  // Set by hand, without the placeholder, so that the host and path comparison can run. An entry
  // names no scheme; it starts at the host, which is why the same text further along another
  // host's path does not match.
  scopes.command = {{.path = "app.tolvex.example/analytics/signin"},
                    {.path = "app.tolvex.example/analytics/desktop/*", .query_params = true}};
  // The fragment #top is ignored, while ?tab=1 passes only because the second entry sets
  // query_params.
  const struct {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://app.tolvex.example/analytics/signin", true},
      {"https://app.tolvex.example/analytics/signin?redirectTo=x", false},  // no query without queryParams
      {"https://app.tolvex.example/analytics/signin#top", true},
      {"https://app.tolvex.example/analytics/desktop/home?tab=1", true},
      {"https://app.tolvex.example/analytics/other", false},
      {"https://evil.example/app.tolvex.example/analytics/signin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_admitted(scopes, c.url), c.admitted);
  }
  // One star stops at a slash: it can be u but not u/v. Two stars take both parts.
  EXPECT_TRUE(path_glob_matches("/home/*/x", "/home/u/x"));
  EXPECT_FALSE(path_glob_matches("/home/*/x", "/home/u/v/x"));
  EXPECT_TRUE(path_glob_matches("/home/**/x", "/home/u/v/x"));
  // The stars take b and dcd, and e ends the text. In abcd the pattern is used up at c with d left
  // over, so it fails.
  EXPECT_TRUE(wildcard_matches("a*c*e", "abcdcde"));
  EXPECT_FALSE(wildcard_matches("a*c", "abcd"));
}

class OpenerPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.app().plugins().add(opener_plugin(opener)));
    // The authority grants the three commands, each with its scope, plus the plugin-wide scope
    // under opener. Revealing gets an empty scope of its own, and the reveal test passes with
    // that.
    h.app().set_authority(tolvex::testing::admitting({{"plugin:opener|open_url", kOpenUrl},
                                                      {"plugin:opener|open_path", kOpenPath},
                                                      {"plugin:opener|reveal_item_in_dir", {}}},
                                                     {{"opener", kGlobal}}));
    h.start();
  }
  tolvex::testing::TempDir dir;
  std::shared_ptr<platform::sim::SimOpener> opener = std::make_shared<platform::sim::SimOpener>();
  HostHarness h;
};

TEST_F(OpenerPlugin, OpensWhatTheScopesAdmitAndRefusesTheRest) {
  EXPECT_EQ(h.call("plugin:opener|open_url", R"({"url":"https://tolvex.example/help"})"), Answer::null());
  EXPECT_EQ(h.call("plugin:opener|open_url", R"({"url":"https://tolvex.example/a","with":null})"), Answer::null());
  const std::string folder = (dir.path() / "My Recordings").string();
  std::filesystem::create_directories(folder);
  EXPECT_EQ(h.call("plugin:opener|open_path", R"({"path":)" + json_string(folder) + "}"), Answer::null());

  EXPECT_EQ(h.call("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})"),
            Answer::error("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(h.call("plugin:opener|open_path", R"({"path":"docs/a.txt"})"),
            Answer::error("Not allowed to open path docs/a.txt"));
  // Only folders: a file could be a program its handler runs; a missing path is refused too.
  const std::string file = (dir.path() / "run.sh").string();
  ASSERT_TRUE(platform::write_file_atomic(file, "#!/bin/sh\n").has_value());
  for (const std::string& path : {file, (dir.path() / "missing").string()}) {
    EXPECT_EQ(h.call("plugin:opener|open_path", R"({"path":)" + json_string(path) + "}"),
              Answer::error("Not allowed to open path " + path));
  }
  // The address itself is admitted, so the named program causes the refusal.
  EXPECT_FALSE(h.call("plugin:opener|open_url", R"({"url":"https://tolvex.example/","with":"firefox"})").ok());
  EXPECT_FALSE(h.call("plugin:opener|open_path", R"({"path":"/tmp","with":"nautilus"})").ok());
  EXPECT_FALSE(h.call("plugin:opener|open_url", "{}").ok());

  // Exactly the three admitted calls arrived, in order; no refused one got through.
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{"https://tolvex.example/help", "https://tolvex.example/a", folder}));

  opener->fail_with("cannot start xdg-open: No such file or directory");
  EXPECT_EQ(h.call("plugin:opener|open_url", R"({"url":"https://tolvex.example/"})"),
            Answer::error("cannot start xdg-open: No such file or directory"));
}

TEST_F(OpenerPlugin, RevealTakesPathOrPaths) {
  EXPECT_EQ(h.call("plugin:opener|reveal_item_in_dir", R"({"path":"/a/b.wav"})"), Answer::null());
  EXPECT_EQ(h.call("plugin:opener|reveal_item_in_dir", R"({"paths":["/a/b.wav","/c/d.wav"]})"), Answer::null());
  EXPECT_FALSE(h.call("plugin:opener|reveal_item_in_dir", "{}").ok());
  using Paths = std::vector<std::filesystem::path>;
  // A lone path becomes a list of one, so both forms reach the platform alike.
  EXPECT_EQ(opener->revealed(), (std::vector<Paths>{Paths{"/a/b.wav"}, Paths{"/a/b.wav", "/c/d.wav"}}));
}

// ---- os --------------------------------------------------------------------

TEST(OsLocale, PosixNamesBecomeBcp47Tags) {
  // The tag ends at the first dot or at sign, and the underscore becomes a hyphen: pt_BR.utf8@euro
  // gives pt-BR. C and POSIX name no language and give no tag; an encoding after C changes
  // nothing.
  const struct {
    const char* value;
    std::optional<std::string> tag;
  } cases[] = {
      {"de_DE.UTF-8", "de-DE"}, {"en_US", "en-US"}, {"fr", "fr"}, {"sr_RS@latin", "sr-RS"},
      {"pt_BR.utf8@euro", "pt-BR"}, {"C", std::nullopt}, {"POSIX", std::nullopt}, {"C.UTF-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(bcp47_from_posix_locale(c.value), c.tag);
  }

  using Env = std::map<std::string, std::string, std::less<>>;
  // The first variable that is set and not empty decides, in the order LC_ALL, LC_MESSAGES, LANG.
  // An explicit C therefore ends the search with no tag, although LANG names en_US; an empty
  // LC_ALL is passed over.
  const struct {
    const char* name;
    Env env;
    std::optional<std::string> tag;
  } envs[] = {
      {"LC_ALL wins", {{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, "de-DE"},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, "fr-FR"},
      {"empty values are skipped", {{"LC_ALL", ""}, {"LANG", "es_ES.UTF-8"}}, "es-ES"},
      {"explicit C", {{"LC_ALL", "C"}, {"LANG", "en_US"}}, std::nullopt},
      {"unset", {}, std::nullopt},
  };
  for (const auto& c : envs) {
    SCOPED_TRACE(c.name);
    auto getenv = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(locale_from_environment(getenv), c.tag);
  }
}

TEST(OsPlugin, AnswersTheSystemFacts) {
  HostHarness h;
  // Both sources are replaced, so locale and version do not depend on the machine running the
  // test.
  ASSERT_TRUE(h.app().plugins().add(os_plugin(
      {.getenv = [](std::string_view name) -> std::optional<std::string> {
         if (name == "LANG") return "de_DE.UTF-8";
         return std::nullopt;
       },
       .kernel_release = [] { return Result<std::string>("6.1.0-test"); }})));
  h.start();
  EXPECT_EQ(h.call("plugin:os|locale"), text_answer("de-DE"));
  EXPECT_EQ(h.call("plugin:os|version"), text_answer("6.1.0-test"));
  EXPECT_EQ(h.call("plugin:os|family"), text_answer("unix"));
  EXPECT_EQ(h.call("plugin:os|os_type"), text_answer("linux"));
  EXPECT_EQ(h.call("plugin:os|platform"), text_answer("linux"));
  EXPECT_EQ(h.call("plugin:os|exe_extension"), text_answer(""));
  Answer arch = h.call("plugin:os|arch");
  ASSERT_TRUE(arch.ok());
  // The value depends on the machine, so only an empty JSON string, two quotes, is ruled out.
  EXPECT_NE(arch.text(), R"("")");
  EXPECT_EQ(h.call("plugin:os|hostname"), Answer::error("Command plugin:os|hostname not found"));
}

TEST(OsPlugin, DefaultsReadTheRealSystem) {
  HostHarness h;
  ASSERT_TRUE(h.app().plugins().add(os_plugin()));
  h.start();
  Answer version = h.call("plugin:os|version");
  ASSERT_TRUE(version.ok()) << version.text();
  // The quotes of the JSON string take two characters; more than two means the version is not
  // empty.
  EXPECT_GT(version.text().size(), 2u);
}

// ---- shell -----------------------------------------------------------------

TEST(ShellPlugin, RefusesEverything) {
  HostHarness h;
  ASSERT_TRUE(h.app().plugins().add(shell_plugin()));
  h.start();
  // execute and open are known commands that answer with a refusal naming the program or path;
  // spawn is not known at all and gets the host's own error.
  EXPECT_EQ(h.call("plugin:shell|execute", R"({"program":"sh","args":["-c","touch /tmp/x"],"options":{}})"),
            Answer::error("program not allowed on the configured shell scope: sh"));
  EXPECT_EQ(h.call("plugin:shell|open", R"({"path":"https://example.com"})"),
            Answer::error("path not allowed on the configured shell scope: https://example.com"));
  EXPECT_EQ(h.call("plugin:shell|spawn", R"({"program":"sh"})"), Answer::error("Command plugin:shell|spawn not found"));
}

// ---- process ---------------------------------------------------------------

struct SpawnLog {
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> calls;
  // When not empty, spawn fails with this text and records nothing.
  std::string failure;
};

// Options that start no process: the spawn function writes to log instead. The closure shares
// ownership of log, so it stays valid as long as the plugin keeps the function.
ProcessPluginOptions recorded_process(std::shared_ptr<SpawnLog> log) {
  // The argument with a space would show if the list were joined and split again on the way.
  return {.arguments = [] { return std::vector<std::string>{"--full-app", "tolvex://x y"}; },
          .executable = [] { return Result<std::filesystem::path>("/opt/tolvex/tolvex"); },
          .spawn = [log](const std::filesystem::path& exe, const std::vector<std::string>& args) -> Result<void> {
            if (!log->failure.empty()) return fail(log->failure);
            log->calls.emplace_back(exe, args);
            return {};
          },
          .before_spawn = {}};
}

TEST(ProcessPlugin, ExitEndsTheAppWithTheCode) {
  // A missing code and a null code both mean 0.
  const struct {
    const char* args;
    int code;
  } cases[] = {{"{}", 0}, {R"({"code":7})", 7}, {R"({"code":null})", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Exit ends the app, so each case needs a host of its own.
    HostHarness h;
    ASSERT_TRUE(h.app().plugins().add(process_plugin(recorded_process(std::make_shared<SpawnLog>()))));
    h.start();
    EXPECT_EQ(h.call("plugin:process|exit", c.args), Answer::null());
    h.join();
    EXPECT_EQ(h.ended_code(), c.code);
  }
}

TEST(ProcessPlugin, RestartStartsTheOwnProgramThenExits) {
  auto log = std::make_shared<SpawnLog>();
  HostHarness h;
  std::vector<std::string> order;
  auto options = recorded_process(log);
  // Notes how many spawns were logged when the hook ran: before:0 shows that it ran first,
  // before:1 would mean too late.
  options.before_spawn = [&order, log] { order.push_back("before:" + std::to_string(log->calls.size())); };
  ASSERT_TRUE(h.app().plugins().add(process_plugin(std::move(options))));
  h.start();
  EXPECT_EQ(h.call("plugin:process|restart"), Answer::null());
  h.join();
  EXPECT_EQ(h.ended_code(), 0);
  ASSERT_EQ(log->calls.size(), 1u);
  EXPECT_EQ(log->calls[0].first, "/opt/tolvex/tolvex");
  EXPECT_EQ(log->calls[0].second, (std::vector<std::string>{"--full-app", "tolvex://x y"}));
  EXPECT_EQ(order, std::vector<std::string>{"before:0"});
}

TEST(ProcessPlugin, FailedRestartKeepsRunning) {
  auto log = std::make_shared<SpawnLog>();
  // Set before the call, so the restart cannot start its process and must leave the app running.
  log->failure = "cannot start /opt/tolvex/tolvex: Permission denied";
  HostHarness h;
  ASSERT_TRUE(h.app().plugins().add(process_plugin(recorded_process(log))));
  h.start();
  EXPECT_EQ(h.call("plugin:process|restart"), Answer::error("cannot start /opt/tolvex/tolvex: Permission denied"));
  // Still answering calls: the application did not end.
  EXPECT_EQ(h.call("plugin:process|exit", R"({"code":4})"), Answer::null());
  h.join();
  // The code 4 comes from the exit call, so the failed restart did not end the app.
  EXPECT_EQ(h.ended_code(), 4);
}

// ---- global-shortcut -------------------------------------------------------

TEST(ShortcutText, ParsesModifiersAndOneKey) {
  namespace m = platform::shortcut_modifier;
  // Names ignore case and have aliases: control and CommandOrControl are Ctrl here, Esc is Escape,
  // ArrowUp is Up. Spaces around the plus are dropped. The plus key itself is written Plus, since
  // the sign separates the parts.
  const struct {
    const char* text;
    std::uint8_t modifiers;
    const char* key;
  } good[] = {
      {"Ctrl+Shift+Alt+9", m::ctrl | m::shift | m::alt, "9"},
      {"Ctrl+W", m::ctrl, "W"},
      {"control+w", m::ctrl, "W"},
      {"CommandOrControl+Q", m::ctrl, "Q"},
      {"Super+Space", m::super, "Space"},
      {"SHIFT+f12", m::shift, "F12"},
      {"Alt + Esc", m::alt, "Escape"},
      {"Ctrl+ArrowUp", m::ctrl, "Up"},
      {"Ctrl+Plus", m::ctrl, "+"},
      {"Ctrl+/", m::ctrl, "/"},
      {"A", 0, "A"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto s = platform::parse_shortcut(c.text);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->modifiers, c.modifiers);
    EXPECT_EQ(s->key, c.key);
  }
  // text() writes the modifiers in one order whatever the input had, which gives equal shortcuts
  // equal texts.
  EXPECT_EQ(platform::parse_shortcut("shift+alt+ctrl+9")->text(), "Ctrl+Shift+Alt+9");

  // The key has to come last: in W+Ctrl the W is already the key, so Ctrl counts as a second one.
  // A trailing plus leaves an empty part behind it.
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"", "empty part"},       {"Ctrl+", "empty part"},        {"Ctrl", "no key"},
      {"Ctrl+W+Q", "more than one key"}, {"W+Ctrl", "more than one key"}, {"Ctrl+Ctrl+W", "given twice"},
      {"Ctrl+F25", "unknown key F25"},   {"Hyper+W", "unknown key Hyper"}, {"Ctrl+ü", "unknown key"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto s = platform::parse_shortcut(c.text);
    ASSERT_FALSE(s);
    // rfind from position 0 looks only at the start, so this checks that the message begins with
    // the quoted input.
    EXPECT_EQ(s.error().message().rfind("invalid shortcut \"" + std::string(c.text) + "\": ", 0), 0u)
        << s.error().message();
    EXPECT_NE(s.error().message().find(c.reason), std::string::npos) << s.error().message();
  }
}

TEST(GlobalShortcuts, RegisterDeliverUnregister) {
  auto backend = std::make_shared<platform::sim::SimGlobalShortcuts>();
  GlobalShortcuts shortcuts(backend);
  std::vector<std::string> seen;
  auto record = [&seen](const platform::Shortcut& s, platform::ShortcutState state) {
    seen.push_back(s.text() + (state == platform::ShortcutState::pressed ? " down" : " up"));
  };
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+W", record));
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+Alt+9", record));
  // Texts are parsed before the lookup, so case does not matter; one that does not parse, such as
  // Ctrl+, is simply not registered.
  EXPECT_TRUE(shortcuts.is_registered("ctrl+w"));
  EXPECT_FALSE(shortcuts.is_registered("Ctrl+Q"));
  EXPECT_FALSE(shortcuts.is_registered("Ctrl+"));
  // control+W and Ctrl+W are the same shortcut, and the error shows the canonical name.
  EXPECT_EQ(shortcuts.register_shortcut("control+W", record).error().message(), "shortcut Ctrl+W is already registered");
  EXPECT_FALSE(shortcuts.register_shortcut("Ctrl+Nope", record));

  // press and release tell whether the backend knows the shortcut, hence the false for Ctrl+Q.
  EXPECT_TRUE(backend->press("Ctrl+W"));
  EXPECT_TRUE(backend->release("Ctrl+W"));
  EXPECT_TRUE(backend->press("Alt+Shift+Ctrl+9"));
  EXPECT_FALSE(backend->press("Ctrl+Q"));
  EXPECT_EQ(seen, (std::vector<std::string>{"Ctrl+W down", "Ctrl+W up", "Ctrl+Shift+Alt+9 down"}));

  ASSERT_TRUE(shortcuts.unregister("Ctrl+W"));
  EXPECT_EQ(shortcuts.unregister("Ctrl+W").error().message(), "shortcut Ctrl+W is not registered");
  EXPECT_FALSE(shortcuts.is_registered("Ctrl+W"));
  EXPECT_FALSE(backend->press("Ctrl+W"));
  EXPECT_EQ(backend->registered(), std::vector<std::string>{"Ctrl+Shift+Alt+9"});

  // A backend refusal leaves nothing registered.
  backend->fail_register_with("grab failed");
  EXPECT_EQ(shortcuts.register_shortcut("Ctrl+E", record).error().message(), "grab failed");
  EXPECT_FALSE(shortcuts.is_registered("Ctrl+E"));
}

TEST(GlobalShortcuts, HandlerMayUnregisterItself) {
  auto backend = std::make_shared<platform::sim::SimGlobalShortcuts>();
  GlobalShortcuts shortcuts(backend);
  int calls = 0;
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+W", [&](const platform::Shortcut&, platform::ShortcutState) {
    ++calls;
    // Removes the handler while it runs: a delivery that held a lock unregister needs would hang
    // here, and the running function must outlive its own entry.
    EXPECT_TRUE(shortcuts.unregister("Ctrl+W"));
  }));
  EXPECT_TRUE(backend->press("Ctrl+W"));
  EXPECT_FALSE(backend->press("Ctrl+W"));
  EXPECT_EQ(calls, 1);
}

TEST(GlobalShortcutPlugin, StartsEmptyAndSendsKeysOnTheChannel) {
  auto backend = std::make_shared<platform::sim::SimGlobalShortcuts>();
  auto shortcuts = std::make_shared<GlobalShortcuts>(backend);
  HostHarness h;
  ASSERT_TRUE(h.app().plugins().add(global_shortcut_plugin(shortcuts)));
  h.start();
  // The plugin publishes the same object as app state, so native code and pages share one
  // registry.
  EXPECT_EQ(h.app().try_state<GlobalShortcuts>(), shortcuts);
  EXPECT_TRUE(backend->registered().empty());

  // The text __channel__:9 names the page's channel 9, on which key events are sent.
  EXPECT_EQ(h.call("plugin:global-shortcut|register", R"({"shortcuts":["ctrl+k","Alt+F4"],"handler":"__channel__:9"})"),
            Answer::null());
  EXPECT_TRUE(backend->press("Ctrl+K"));
  EXPECT_TRUE(backend->release("Ctrl+K"));
  EXPECT_TRUE(backend->press("Alt+F4"));
  // Messages may reach the page side later than the key press, so the test waits for the three: K
  // down, K up, F4 down.
  ASSERT_TRUE(testing::eventually([&] { return h.page_messages<ChannelMessage>().size() == 3; }));
  auto messages = h.page_messages<ChannelMessage>();
  std::vector<std::string> bodies;
  for (const auto& m : messages) {
    EXPECT_EQ(m.channel, 9u);
    bodies.push_back(std::get<std::string>(m.body));
  }
  // The shortcut field repeats the page's own spelling, ctrl+k, and not the canonical Ctrl+K. Ids
  // count up in the order of the list, and both states of a key carry the same one.
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"shortcut":"ctrl+k","id":1,"state":"Pressed"})",
                                              R"({"shortcut":"ctrl+k","id":1,"state":"Released"})",
                                              R"({"shortcut":"Alt+F4","id":2,"state":"Pressed"})"}));

  // One bad text registers none of the list.
  EXPECT_FALSE(h.call("plugin:global-shortcut|register", R"({"shortcuts":["Ctrl+J","Ctrl+K"],"handler":"__channel__:9"})")
                   .ok());
  // Ctrl+K is still held from the first call, so the list fails and Ctrl+J must not stay behind.
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+J"));
  EXPECT_FALSE(h.call("plugin:global-shortcut|register", R"({"shortcuts":["Ctrl+J"]})").ok());

  EXPECT_EQ(h.call("plugin:global-shortcut|unregister", R"({"shortcuts":["Ctrl+K","alt+f4"]})"), Answer::null());
  EXPECT_TRUE(backend->registered().empty());
  EXPECT_EQ(h.call("plugin:global-shortcut|unregister", R"({"shortcuts":["Ctrl+K"]})"),
            Answer::error("shortcut Ctrl+K is not registered"));
  EXPECT_EQ(h.call("plugin:global-shortcut|register_all", "{}"),
            Answer::error("Command plugin:global-shortcut|register_all not found"));
}

}  // namespace
}  // namespace tolvex::host
