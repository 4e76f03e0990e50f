/*
 * Checks how the entry that starts the program at sign-in is kept in step with the stored
 * settings, and how two settings are repaired once. apply_default turns the entry on a single time
 * and remembers that in a stored flag, sync makes the entry follow the stored wish, and the
 * quoting fix and repoint correct the text of an existing entry. The recoveries turn a stored
 * false back into true, guarded by flags of their own. A simulated registry holds the entry and
 * can be told to fail with a chosen status. sync and the recoveries do nothing until the user's
 * profile is loaded.
 */
#include "core/autostart.h"

#include <gtest/gtest.h>

#include "core/recoveries.h"
#include "fakes.h"
#include "platform/linux/files.h"

namespace tolvex::core {
namespace {

using platform::RegistryHive;
using platform::registry_detail::kRunKey;
using testing::CoreFixture;
using testing::text_of;

struct AutostartTest : CoreFixture {};

TEST_F(AutostartTest, FirstStartEnablesQuotesRecordsAndEmits) {
  ASSERT_TRUE(autostart_service->apply_default());
  EXPECT_EQ(run_entry(), "\"/opt/Tolvex App/tolvex-desktop\" --from-autostart");
  auto object = stored(kSettingsFile)["appSettings"];
  EXPECT_EQ(object["autostartDefaultApplied"], json::Value(true));
  EXPECT_EQ(object["intended_autostart"], json::Value(true));
  auto payloads = events.drain();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].rfind(R"({"autostart":true,)", 0), 0u);
  // This line comes from the quoting step, which apply_default runs after it has enabled the
  // entry.
  EXPECT_EQ(logs.count("\u2713 Successfully fixed registry entry with quotes"), 1u);

  // Applied once: a later start changes nothing, even with the entry off.
  ASSERT_TRUE(autostart->disable());
  ASSERT_TRUE(autostart_service->apply_default());
  EXPECT_EQ(run_entry(), std::nullopt);
  EXPECT_TRUE(events.drain().empty());
}

TEST_F(AutostartTest, EntryAlreadyOnIsNotEnabledAgainButFlagIsWritten) {
  // The text differs from what enabling would write, so a needless second enabling would show as a
  // changed entry.
  set_run_entry("/usr/bin/tolvex --from-autostart");
  ASSERT_TRUE(autostart_service->apply_default());
  EXPECT_EQ(run_entry(), "/usr/bin/tolvex --from-autostart");
  EXPECT_EQ(logs.count("Ensuring registry entry is quoted for app: 'Tolvex'"), 0u);
  // The flag is set even though there was nothing to enable; otherwise a user who later turns the
  // entry off would get it back at the next start.
  EXPECT_EQ(stored(kSettingsFile)["appSettings"]["autostartDefaultApplied"], json::Value(true));
}

TEST_F(AutostartTest, DefaultFailuresLeaveTheFlagUnset) {
  registry->fail_set_with(platform::registry_status::access_denied);
  EXPECT_EQ(autostart_service->apply_default().error().message(),
            "failed to enable autostart: failed to write autostart entry: registry status 5");
  // Enabling comes before the flag is saved, so this failure leaves nothing stored and the default
  // can be tried again later.
  EXPECT_EQ(stored(kSettingsFile), json::Value());

  // Passing success lifts the injected failure.
  registry->fail_set_with(platform::registry_status::success);
  ASSERT_TRUE(settings->get_persisted_settings());
  break_saves(kSettingsFile);
  auto r = autostart_service->apply_default();
  EXPECT_EQ(r.error().message().rfind("failed to save settings: ", 0), 0u);
  // Here the entry is on and the save of the flag failed. The entry is not rolled back; a later
  // start that finds it on just writes the flag, as in the test above.
  EXPECT_TRUE(run_entry().has_value());
}

// The wish always wins over the state of the entry, in both directions, and an event is sent only
// when the entry was switched.
TEST_F(AutostartTest, SyncSwitchesTheEntryToTheWish) {
  struct Case {
    const char* name;
    const char* stored;  // the stored object; null: none (the default wish, true)
    bool entry_on;
    std::optional<std::string> entry_after;
    const char* line;  // the line logged (its start); null: none
    bool emits;
  };
  const Case cases[] = {
      {"wish off, entry on", R"({"intended_autostart":false})", true, std::nullopt,
       "Autostart mismatch detected: intended=false, OS=true. Syncing OS to match intended.", true},
      {"default wish, entry off", nullptr, false, "\"/opt/Tolvex App/tolvex-desktop\" --from-autostart",
       "Autostart mismatch detected: intended=true, OS=false. Syncing OS to match intended.", true},
      {"both on", R"({"intended_autostart":true})", true, "/bin/t", nullptr, false},
      {"both off", R"({"intended_autostart":false})", false, std::nullopt, nullptr, false},
      // An object that does not decode tells nothing about the wish: the
      // entry stays as it is.
      {"undecodable object, entry on", R"({"intended_autostart":true,"mixpanel_enabled":"yes"})", true, "/bin/t",
       "[app_settings] stored settings under appSettings do not decode; autostart sync skipped: ", false},
      {"undecodable object, entry off", R"({"theme":7})", false, std::nullopt,
       "[app_settings] stored settings under appSettings do not decode; autostart sync skipped: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvex::testing::TempDir folder;
    auto own_stores = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), folder.path());
    if (c.stored) {
      ASSERT_TRUE(platform::write_file_atomic(folder.path() / kSettingsFile,
                                              std::string(R"({"appSettings":)") + c.stored + "}"));
    }
    // Each row gets its own app, registry and store, so entries and events cannot leak into the
    // next row. The log is shared by all rows, which is why lines_before is taken.
    host::testing::HostHarness h;
    auto own_registry = std::make_shared<platform::sim::SimRegistry>();
    auto manager = std::make_shared<host::AutostartManager>(
        own_registry, host::AutostartManager::Config{"Tolvex", std::string(testing::kExecutable), {"--from-autostart"}});
    // "/bin/t" is a text that enabling would never produce, so the "both on" row can tell an
    // untouched entry from a rewritten one.
    if (c.entry_on) own_registry->put_string(RegistryHive::current_user, kRunKey, "Tolvex", "/bin/t");
    auto own_entry = std::make_shared<AutostartEntry>(manager, own_registry, nullptr);
    // No user is passed in, so the object is looked up under appSettings.
    auto own_settings = std::make_shared<AppSettingsService>(
        AppSettingsService::Neighbours{.events = h.app().events(), .stores = own_stores, .autostart = own_entry});
    AutostartService own_autostart({.settings = own_settings, .entry = own_entry});
    testing::SettingsEvents own_events(h.app().events());
    const auto lines_before = logs.lines().size();

    ASSERT_TRUE(own_autostart.sync());
    EXPECT_EQ(own_registry->string_value(RegistryHive::current_user, kRunKey, "Tolvex"), c.entry_after);
    EXPECT_EQ(own_events.drain().size(), c.emits ? 1u : 0u);
    const auto lines = logs.lines();
    if (c.line) {
      // The size is asserted first, because the next check indexes the first new line and would
      // read past the end without one.
      ASSERT_GT(lines.size(), lines_before);
      EXPECT_NE(lines[lines_before].find(c.line), std::string::npos) << lines[lines_before];
    } else {
      EXPECT_EQ(lines.size(), lines_before);
    }
  }
}

TEST_F(AutostartTest, SyncAndRecoveriesWaitForTheProfile) {
  // Each value would cause a change if the profile were loaded: the wish is off while the entry is
  // on, and both settings are false. An unchanged file therefore proves a deferral and not a lack
  // of work.
  seed(kSettingsFile, R"({"appSettings":{"intended_autostart":false,"show_toolbar":false,"mixpanel_enabled":false}})");
  set_run_entry("/bin/t");
  user->sign_in_without_profile();
  // Deferring is reported as success, so a caller cannot tell it from finished work by the result.
  ASSERT_TRUE(autostart_service->sync());
  ASSERT_TRUE(mixpanel_v120_recovery(app));
  ASSERT_TRUE(show_toolbar_recovery(app));
  EXPECT_EQ(logs.count("Deferring autostart sync until user profile is loaded"), 1u);
  EXPECT_EQ(logs.count("Deferring mixpanel v1.20 recovery until user profile is loaded"), 1u);
  EXPECT_EQ(logs.count("Deferring show toolbar recovery until user profile is loaded"), 1u);
  EXPECT_EQ(run_entry(), "/bin/t");
  // The recovery flags are missing too, so the work is still due once the profile has arrived.
  EXPECT_EQ(text_of(stored(kSettingsFile)),
            R"({"appSettings":{"intended_autostart":false,"show_toolbar":false,"mixpanel_enabled":false}})");
  EXPECT_TRUE(events.drain().empty());
}

TEST_F(AutostartTest, QuotingFixTable) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> after;  // none: unchanged
    const char* line;
  };
  // In the first row the closing quote goes before " --from-autostart", so the space in "My App"
  // stays inside the quotes and the arguments stay outside. The second row also loses its
  // surrounding white space. The last value has 9 + 1100 = 1109 characters, too many for the read
  // buffer; the read fails with status 234 and the entry is left alone rather than cut short.
  const Case cases[] = {
      {"spaces and arguments", "/opt/My App/tolvex --from-autostart --x", "\"/opt/My App/tolvex\" --from-autostart --x",
       "Quoted path: '\"/opt/My App/tolvex\" --from-autostart --x'"},
      {"spaces, no arguments, padded", "  /opt/My App/tolvex \t", "\"/opt/My App/tolvex\"", "Path has spaces but is not quoted, fixing..."},
      {"already quoted after white space", " \"/opt/My App/tolvex\" --from-autostart", std::nullopt,
       "Registry entry is already properly quoted"},
      {"no spaces", "/usr/bin/tolvex", std::nullopt, "Registry entry does not contain spaces, no quotes needed"},
      {"quoted without spaces", "\"/usr/bin/tolvex\"", std::nullopt, "Registry entry is already properly quoted"},
      {"longer than the buffer", "/opt/A B/" + std::string(1100, 'x'), std::nullopt,
       "Failed to read registry value: 234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_run_entry(c.value);
    // Two rows expect the same line, so the count is compared with its value before the call and
    // not with a fixed number.
    const auto before = logs.count(c.line);
    fix_autostart_registry_quoting(*registry, "Tolvex");
    EXPECT_EQ(run_entry(), c.after.value_or(c.value));
    EXPECT_EQ(logs.count(c.line), before + 1);
  }
  // The opened keys are closed on every path taken above, the failed read included.
  EXPECT_EQ(registry->open_key_count(), 0u);
}

TEST_F(AutostartTest, QuotingFixRefusesValuesThatAreNotText) {
  // Works on exact bytes, so each value below decides for itself whether it ends in a terminator.
  auto raw = [](std::string_view bytes) {
    std::vector<std::byte> out;
    for (char c : bytes) out.push_back(static_cast<std::byte>(c));
    return out;
  };
  // 0xe9 opens a three-byte UTF-8 sequence, but the letter l after it cannot continue one. The
  // terminator is present, so the encoding is the only thing wrong.
  registry->put_raw(RegistryHive::current_user, kRunKey, "Tolvex", platform::registry_type::sz,
                    raw(std::string("C:\\Program Files\\T\xe9l\\t.exe") + '\0'));
  fix_autostart_registry_quoting(*registry, "Tolvex");
  EXPECT_EQ(logs.count("Could not convert registry value to UTF-8 string"), 1u);
  // Plain ASCII this time, so the missing terminator alone causes the refusal.
  registry->put_raw(RegistryHive::current_user, kRunKey, "Tolvex", platform::registry_type::sz, raw("no terminator"));
  fix_autostart_registry_quoting(*registry, "Tolvex");
  EXPECT_EQ(logs.count("Could not parse registry value as null-terminated string"), 1u);
  // A name without a value ends at the read, with status 2; the denied open further down ends one
  // step earlier and has its own line.
  fix_autostart_registry_quoting(*registry, "Absent");
  EXPECT_EQ(logs.count("Failed to read registry value: 2"), 1u);
  registry->fail_open_with(platform::registry_status::access_denied);
  fix_autostart_registry_quoting(*registry, "Tolvex");
  EXPECT_EQ(logs.count("Failed to open Run registry key: 5"), 1u);
  EXPECT_EQ(registry->open_key_count(), 0u);
}

TEST_F(AutostartTest, AnEntryNamingAStalePlaceOfTheProgramIsPointedAtTheCurrentOne) {
  // The program is a stale place when it sits below /opt/Tolvex App/versions/.
  auto stale = [](const std::filesystem::path& program) {
    // The caller decides what counts as stale. The predicate is given the program's path alone,
    // without quotes or arguments, which is why a plain prefix check is enough.
    return program.string().starts_with("/opt/Tolvex App/versions/");
  };
  const std::string now = "\"/opt/Tolvex App/tolvex-desktop\" --from-autostart";
  struct Case {
    const char* name;
    std::optional<std::string> entry;
    std::optional<std::string> after;  // none: unchanged
  };
  // A stale entry is replaced as a whole by the current command, so the unquoted one gains its
  // quotes as well. An entry that names some other program is not touched.
  const Case cases[] = {
      {"quoted, an older version", "\"/opt/Tolvex App/versions/1.0.0/bin/tolvex-desktop\" --from-autostart", now},
      {"unquoted, padded", "  /opt/Tolvex App/versions/1.0.0/bin/tolvex-desktop --from-autostart", now},
      {"already the current place", now, std::nullopt},
      {"another program", "/usr/bin/other --from-autostart", std::nullopt},
      {"no entry", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left, so that the "no entry" row really starts without one.
    ASSERT_TRUE(autostart->disable());
    if (c.entry) set_run_entry(*c.entry);
    entry->repoint(stale);
    // With neither value set, this expects no entry at all: repoint must not create one.
    EXPECT_EQ(run_entry(), c.after ? c.after : c.entry);
  }
  // Two rows hold a stale entry. Both log the same bare path, although one was quoted and the
  // other padded.
  EXPECT_EQ(logs.count("Autostart entry names '/opt/Tolvex App/versions/1.0.0/bin/tolvex-desktop', pointing it at "
                       "'/opt/Tolvex App/tolvex-desktop'"),
            2u);
  EXPECT_EQ(registry->open_key_count(), 0u);

  // A registry that cannot be read leaves the entry as it is.
  set_run_entry("/opt/Tolvex App/versions/1.0.0/bin/tolvex-desktop");
  registry->fail_open_with(platform::registry_status::access_denied);
  entry->repoint(stale);
  registry->fail_open_with(platform::registry_status::success);
  EXPECT_EQ(run_entry(), "/opt/Tolvex App/versions/1.0.0/bin/tolvex-desktop");
  EXPECT_EQ(logs.count("failed to check the autostart entry: failed to read autostart entry: registry status 5"), 1u);
}

TEST_F(AutostartTest, RecoveriesTable) {
  struct Case {
    const char* name;
    const char* object;  // the stored object under the user's key, or nullptr for none
    bool gdpr;
    const char* after;   // the object afterwards
    std::vector<std::string> tracked;
    std::size_t events;
  };
  // Only a literal false is turned back: a missing setting or the text "no" is kept, yet its flag
  // is set, so it is not looked at again. For the GDPR user the mixpanel recovery leaves both the
  // value and its flag alone, while the toolbar recovery runs as usual. Flags that are already set
  // stop both recoveries even though the values are false.
  const Case cases[] = {
      {"both false", R"({"show_toolbar":false,"mixpanel_enabled":false})", false,
       R"({"show_toolbar":true,"mixpanel_enabled":true,"mixpanelV120RecoveryApplied":true,"showToolbarRecoveryApplied":true})",
       {"desktop_mixpanel_v120_recovered", "desktop_show_toolbar_recovered"}, 2},
      {"missing settings", nullptr, false, R"({"mixpanelV120RecoveryApplied":true,"showToolbarRecoveryApplied":true})",
       {}, 0},
      {"text setting", R"({"show_toolbar":"no"})", false,
       R"({"show_toolbar":"no","mixpanelV120RecoveryApplied":true,"showToolbarRecoveryApplied":true})", {}, 0},
      {"flags already set", R"({"show_toolbar":false,"showToolbarRecoveryApplied":true,"mixpanel_enabled":false,"mixpanelV120RecoveryApplied":true})",
       false,
       R"({"show_toolbar":false,"showToolbarRecoveryApplied":true,"mixpanel_enabled":false,"mixpanelV120RecoveryApplied":true})",
       {}, 0},
      {"gdpr user", R"({"mixpanel_enabled":false})", true,
       R"({"mixpanel_enabled":false,"showToolbarRecoveryApplied":true})", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvex::testing::TempDir folder;
    auto own_stores = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), folder.path());
    if (c.object) {
      ASSERT_TRUE(platform::write_file_atomic(folder.path() / kSettingsFile,
                                              std::string(R"({"user_settings:u-9":)") + c.object + "}"));
    }
    host::testing::HostHarness h;
    auto own_user = std::make_shared<testing::FakeCurrentUser>();
    own_user->sign_in("u-9", c.gdpr);
    auto own_analytics = std::make_shared<testing::RecordingAnalytics>();
    // The type is spelled out so that the fake is registered as a CurrentUser and not under its
    // own class; the same goes for Analytics below.
    h.app().manage<CurrentUser>(own_user);
    h.app().manage<Analytics>(own_analytics);
    h.app().manage(std::make_shared<AppSettingsService>(AppSettingsService::Neighbours{
        .events = h.app().events(), .stores = own_stores, .autostart = entry, .user = own_user}));
    testing::SettingsEvents own_events(h.app().events());

    // The order of the two calls matters to the checks: the object is compared as text with the
    // mixpanel flag first, and the tracked names are compared in sequence.
    ASSERT_TRUE(mixpanel_v120_recovery(h.app()));
    ASSERT_TRUE(show_toolbar_recovery(h.app()));
    auto file = platform::read_file(folder.path() / kSettingsFile);
    ASSERT_TRUE(file);
    EXPECT_EQ(text_of(json::parse(*file).value()["user_settings:u-9"]), c.after);
    EXPECT_EQ(own_analytics->events(), c.tracked);
    EXPECT_EQ(own_events.drain().size(), c.events);
  }
  // The log covers all rows, and just one row has a GDPR user. Likewise a single row has a toolbar
  // value to flip.
  EXPECT_EQ(logs.count("Skipping mixpanel v1.20 recovery: GDPR user"), 1u);
  EXPECT_EQ(logs.count("Show toolbar recovery: flipped show_toolbar back to true"), 1u);
}

TEST_F(AutostartTest, RecoverySaveFailureKeepsItPending) {
  user->sign_in("u-1");
  seed(kSettingsFile, R"({"user_settings:u-1":{"show_toolbar":false}})");
  // Opens the store first, so that the recovery gets as far as its save.
  ASSERT_TRUE(settings->get_persisted_settings());
  break_saves(kSettingsFile);
  auto r = show_toolbar_recovery(app);
  EXPECT_EQ(r.error().message().rfind("failed to save show toolbar recovery: ", 0), 0u);
  // Tracking and the event come after a successful save, so a recovery that was not stored is not
  // announced either.
  EXPECT_TRUE(analytics->events().empty());
  EXPECT_TRUE(events.drain().empty());
}

}  // namespace
}  // namespace tolvex::core
