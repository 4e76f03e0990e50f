/*
 * Checks how application settings are stored, refused, replaced and announced. A call on the
 * settings service is judged by what it leaves behind: the JSON object read back with stored(),
 * the payloads taken with events.drain(), and the lines and reports held by logs and reporter. The
 * object sits under appSettings while nobody is signed in and under a key with the user's id
 * afterwards. The autostart key stands apart, because it switches the run entry first and then
 * stores the wish as intended_autostart. Draining empties the payload list, so a count covers what
 * happened since the last drain.
 */
#include "core/app_settings.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/linux/files.h"

namespace tolvex::core {
namespace {

using testing::CoreFixture;
using testing::text_of;

struct AppSettingsTest : CoreFixture {};

// The whole file text is compared, not one key, so a leftover appSettings object or a second copy
// of the settings would fail the test.
TEST_F(AppSettingsTest, SignedOutUsesLegacyKeyAndSignedInUsesUserKey) {
  ASSERT_TRUE(settings->set_app_setting("show_toolbar", json::Value(false)));
  EXPECT_EQ(text_of(stored(kSettingsFile)), R"({"appSettings":{"show_toolbar":false}})");

  user->sign_in("u-7");
  // The legacy object moves to the user's key on the first operation.
  auto persisted = settings->get_persisted_settings();
  ASSERT_TRUE(persisted);
  EXPECT_EQ(text_of(stored(kSettingsFile)), R"({"user_settings:u-7":{"show_toolbar":false}})");
  // The same total is expected again after the second write below, which shows that the move
  // happens once and not on each operation.
  EXPECT_EQ(logs.count("Migrating legacy settings from appSettings to user_settings:u-7"), 1u);
  // show_toolbar is not a named member of the record, so decoding puts it into extra_settings
  // instead of dropping it.
  EXPECT_EQ(persisted->extra_settings, json::Object({{"show_toolbar", false}}));

  ASSERT_TRUE(settings->set_app_setting("theme", json::Value("dark")));
  EXPECT_EQ(text_of(stored(kSettingsFile)), R"({"user_settings:u-7":{"show_toolbar":false,"theme":"dark"}})");
  EXPECT_EQ(logs.count("Migrating legacy settings from appSettings to user_settings:u-7"), 1u);
}

TEST_F(AppSettingsTest, LegacyValueThatIsEmptyOrNotAnObjectIsNotMigrated) {
  for (const char* legacy : {"{}", "[1]", "\"x\""}) {
    SCOPED_TRACE(legacy);
    tolvex::testing::TempDir folder;
    auto own_stores = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), folder.path());
    // The file is in place before the service's first operation, so the store finds the legacy
    // value when it opens.
    ASSERT_TRUE(platform::write_file_atomic(folder.path() / kSettingsFile,
                                            std::string(R"({"appSettings":)") + legacy + "}"));
    AppSettingsService service({.events = app.events(), .stores = own_stores, .autostart = entry, .user = user});
    user->sign_in("u-1");
    auto persisted = service.get_persisted_settings();
    ASSERT_TRUE(persisted);
    // All field defaults.
    EXPECT_EQ(*persisted, records::PersistedAppSettings::from_value(json::Value(json::Object{})).value());
    auto file = platform::read_file(folder.path() / kSettingsFile);
    // Both sides are parsed, so formatting plays no part. Equality also means that no key was
    // added for u-1.
    EXPECT_EQ(json::parse(*file).value(), json::parse(std::string(R"({"appSettings":)") + legacy + "}").value());
  }
}

// One changed key still sends the full record, so a listener can replace its copy without asking
// for the rest.
TEST_F(AppSettingsTest, SetAppSettingEmitsTheWholeRecordAfterAutostartFlag) {
  ASSERT_TRUE(settings->set_app_setting("show_toolbar", json::Value(false)));
  auto payloads = events.drain();
  ASSERT_EQ(payloads.size(), 1u);
  const std::string& p = payloads[0];
  // rfind with start position 0 can match at index 0 or not at all, which makes this a "starts
  // with" check. The same idiom is used for the error messages in these tests.
  EXPECT_EQ(p.rfind(R"({"autostart":false,"default_audio_input":null,"save_recordings_to_computer":false,)", 0), 0u)
      << p;
  // The closing brace inside the sought text pins show_toolbar as the last key, after the named
  // members. intended_autostart is true although nothing stored it, because that is its default.
  EXPECT_NE(p.find(R"("intended_autostart":true,"show_toolbar":false})"), std::string::npos) << p;
}

TEST_F(AppSettingsTest, WrongTypedNamedSettingIsRefusedAndNothingHappens) {
  struct Case {
    const char* key;
    json::Value value;
    bool accepted;
  };
  // Named keys are checked against their own type, and null is a matter of the member: theme and
  // default_audio_input take it, mixpanel_enabled does not. Keys the record has no member for,
  // such as anything_else, take whatever value they are given.
  const Case cases[] = {
      {"mixpanel_enabled", json::Value("yes"), false},
      {"mixpanel_enabled", json::Value(), false},
      {"recording_location", json::Value(5), false},
      {"meeting_detected_disabled_apps", json::Value("zoom"), false},
      {"theme", json::Value(5), false},
      {"theme", json::Value(), true},
      {"default_audio_input", json::Value(), true},
      {"meeting_detected_disabled_apps", json::Value(json::Array{"zoom"}), true},
      {"toolbar_position", json::Value(json::Object{{"x", 3}}), true},
      {"anything_else", json::Value("free-form"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + text_of(c.value));
    // The rows share one file, so a refused row is compared with the state just before it,
    // whatever earlier rows stored.
    auto before = stored(kSettingsFile);
    auto r = settings->set_app_setting(c.key, c.value);
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(stored(kSettingsFile)["appSettings"][c.key], c.value);
      // Draining in every accepted row keeps the counts apart: one call, one event.
      EXPECT_EQ(events.drain().size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(std::string("invalid value for setting `") + c.key + "`: ", 0), 0u)
          << r.error().message();
      EXPECT_EQ(stored(kSettingsFile), before);
      EXPECT_TRUE(events.drain().empty());
    }
  }
  // The loop checks just the start of the message; here the full text is fixed once, including
  // what was found and what was expected.
  EXPECT_EQ(settings->set_app_setting("mixpanel_enabled", json::Value("yes")).error().message(),
            "invalid value for setting `mixpanel_enabled`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(AppSettingsTest, AutostartKeySwitchesTheEntryAndStoresTheWishWithoutEvent) {
  // A number is not taken as a truth value. The check comes before any effect: neither the entry
  // nor the file has changed afterwards.
  EXPECT_EQ(settings->set_app_setting("autostart", json::Value(1)).error().message(), "autostart must be a boolean");
  EXPECT_EQ(run_entry(), std::nullopt);
  EXPECT_EQ(stored(kSettingsFile), json::Value());

  ASSERT_TRUE(settings->set_app_setting("autostart", json::Value(true)));
  // The quotes keep the space in the program's path from splitting the command.
  EXPECT_EQ(run_entry(), "\"/opt/Tolvex App/tolvex-desktop\" --from-autostart");
  EXPECT_EQ(stored(kSettingsFile)["appSettings"]["intended_autostart"], json::Value(true));

  ASSERT_TRUE(settings->set_app_setting("autostart", json::Value(false)));
  EXPECT_EQ(run_entry(), std::nullopt);
  EXPECT_EQ(stored(kSettingsFile)["appSettings"]["intended_autostart"], json::Value(false));
  // Nothing was drained earlier in this test, so this covers the refused call, the enabling and
  // the disabling together.
  EXPECT_TRUE(events.drain().empty());

  auto app_settings = settings->get_app_settings();
  ASSERT_TRUE(app_settings);
  // The two flags have different sources: autostart is the live state of the entry,
  // intended_autostart the stored wish. They agree here because both calls worked.
  EXPECT_FALSE(app_settings->autostart);
  EXPECT_FALSE(app_settings->settings.intended_autostart);
}

TEST_F(AppSettingsTest, AutostartSwitchFailureChangesNoSettings) {
  // One injected status fails both writing and removing the entry, and its number, 5, ends up in
  // the messages.
  registry->fail_set_with(platform::registry_status::access_denied);
  EXPECT_EQ(settings->set_app_setting("autostart", json::Value(true)).error().message(),
            "failed to enable autostart: failed to write autostart entry: registry status 5");
  EXPECT_EQ(settings->set_app_setting("autostart", json::Value(false)).error().message(),
            "failed to disable autostart: failed to remove autostart entry: registry status 5");
  // The wish is stored only after the switch has worked, so a failed switch cannot leave a wish on
  // disk that was never carried out.
  EXPECT_EQ(stored(kSettingsFile), json::Value());
}

TEST_F(AppSettingsTest, UndecodableObjectIsNeverOverwrittenWithTheFallback) {
  // One member of the wrong type is enough to make the whole object undecodable, although theme
  // beside it is fine. Readers then get the fallback record, and saving that record would wipe out
  // theme.
  seed(kSettingsFile, R"({"appSettings":{"mixpanel_enabled":"text","theme":"dark","report_ready_notifications":true}})");
  auto persisted = settings->get_persisted_settings();
  ASSERT_TRUE(persisted);
  EXPECT_EQ(*persisted, records::PersistedAppSettings::fallback());
  EXPECT_EQ(logs.lines().size(), 0u);  // the fallback itself is silent

  ASSERT_TRUE(settings->set_app_setting("autostart", json::Value(true)));
  // Just intended_autostart is added. The bad value and its neighbours stay as they were, in their
  // old order.
  EXPECT_EQ(text_of(stored(kSettingsFile)),
            R"({"appSettings":{"mixpanel_enabled":"text","theme":"dark","report_ready_notifications":true,)"
            R"("intended_autostart":true}})");
  EXPECT_EQ(logs.count("[app_settings] stored settings under appSettings do not decode; writing only the changed keys"),
            1u);

  // A decodable object gets every member of the record written back.
  ASSERT_TRUE(settings->set_app_setting("mixpanel_enabled", json::Value(false)));
  ASSERT_TRUE(settings->set_app_setting("autostart", json::Value(false)));
  auto object = stored(kSettingsFile)["appSettings"];
  EXPECT_EQ(object["intended_autostart"], json::Value(false));
  // This key was not in the seeded object. A missing key reads as null, not false, so equality
  // proves that the default was written out.
  EXPECT_EQ(object["save_recordings_to_computer"], json::Value(false));
  EXPECT_EQ(object["theme"], json::Value("dark"));
  EXPECT_EQ(object["mixpanel_enabled"], json::Value(false));
}

TEST_F(AppSettingsTest, FailingSaveStillEmitsTheValueJustSet) {
  ASSERT_TRUE(settings->get_persisted_settings());  // opens the store
  // Saves are broken after the store has opened, so the failure under test is that of the write
  // and not of the opening.
  break_saves(kSettingsFile);
  auto r = settings->set_app_setting("show_toolbar", json::Value(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to save settings: failed to write ", 0), 0u) << r.error().message();
  // An error from the call does not mean that listeners heard nothing: the event goes out with a
  // value the file does not hold.
  auto payloads = events.drain();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_NE(payloads[0].find(R"("show_toolbar":false)"), std::string::npos);

  auto persist = settings->set_persisted_settings(records::PersistedAppSettings{});
  EXPECT_EQ(persist.error().message().rfind("failed to save settings: ", 0), 0u);
  // This path has a prefix of its own, so the message tells which save failed. The entry is not
  // switched back afterwards.
  auto autostart_save = settings->set_app_setting("autostart", json::Value(true));
  EXPECT_EQ(autostart_save.error().message().rfind("failed to save intended autostart: ", 0), 0u);
  EXPECT_EQ(run_entry().has_value(), true);  // the entry was switched before the save
}

TEST_F(AppSettingsTest, StoreThatDoesNotOpenIsLoggedReportedAndReturned) {
  // A directory in the file's place makes opening the store fail.
  std::filesystem::create_directories(file(kSettingsFile));
  auto r = settings->get_app_settings();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to open store: ", 0), 0u) << r.error().message();
  const std::string logged = "[app_settings] " + r.error().message();
  EXPECT_EQ(logs.count(logged), 1u);
  // The reporter gets the same text as the log, prefix included, and gets it once.
  EXPECT_EQ(reporter->messages(), std::vector<std::string>{logged});

  // The event path: the settings cannot be obtained for the event.
  EXPECT_FALSE(settings->set_app_setting("show_toolbar", json::Value(true)));
  EXPECT_TRUE(events.drain().empty());
}

TEST_F(AppSettingsTest, EventSettingsThatCannotBeObtainedAreLoggedAndReported) {
  // A location that is not UTF-8 is stored as given, but the event's record
  // cannot be written with it.
  ASSERT_TRUE(settings->set_app_setting("recording_location", json::Value(std::string("/data/\xff"))));
  EXPECT_EQ(logs.count("failed to get app settings"), 1u);
  EXPECT_EQ(reporter->messages(), std::vector<std::string>{"failed to get app settings"});
  EXPECT_TRUE(events.drain().empty());
}

TEST_F(AppSettingsTest, AutostartThatCannotBeReadIsFalseAndReported) {
  // The entry is really on, so the false below cannot be its true state: it is the value used when
  // the state cannot be read. get_app_settings succeeds all the same.
  ASSERT_TRUE(autostart->enable());
  registry->fail_open_with(platform::registry_status::access_denied);
  auto r = settings->get_app_settings();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->autostart);
  const std::string message = "failed to read autostart: failed to read autostart entry: registry status 5";
  EXPECT_EQ(logs.count(message), 1u);
  EXPECT_EQ(reporter->messages(), std::vector<std::string>{message});
}

// This call replaces where set_app_setting merges: a key missing from the given record disappears
// from the file.
TEST_F(AppSettingsTest, SetPersistedSettingsReplacesTheWholeObjectWithoutEvent) {
  ASSERT_TRUE(settings->set_app_setting("show_toolbar", json::Value(false)));
  (void)events.drain();
  records::PersistedAppSettings given;
  given.theme = "light";
  given.recording_location = "/data/rec";
  ASSERT_TRUE(settings->set_persisted_settings(given));
  auto object = stored(kSettingsFile)["appSettings"];
  EXPECT_EQ(object["show_toolbar"], json::Value());  // the extra key is gone
  EXPECT_EQ(object["theme"], json::Value("light"));
  EXPECT_EQ(settings->get_persisted_settings().value(), given);
  EXPECT_TRUE(events.drain().empty());
}

TEST_F(AppSettingsTest, SetPersistedSettingsThatCannotBeWrittenKeepsTheStoredObject) {
  ASSERT_TRUE(settings->set_app_setting("theme", json::Value("dark")));
  const json::Value before = stored(kSettingsFile);
  records::PersistedAppSettings given;
  // The bad byte sits in a path member, so turning the record into JSON fails before the stored
  // object is touched.
  given.recording_location = std::filesystem::path(std::string("/data/\xff"));
  auto r = settings->set_persisted_settings(given);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to save settings: path contains invalid UTF-8 characters");
  EXPECT_EQ(stored(kSettingsFile), before);
  // This goes through the service and not the file, so a change left behind in the open store
  // would be noticed.
  EXPECT_EQ(settings->get_persisted_settings().value().theme, "dark");  // in memory too
}

// The web UI stores back the object get_app_settings gave it, "autostart"
// included: that key is not stored, and the live value stays the only one.
TEST_F(AppSettingsTest, SetPersistedSettingsDropsTheLiveAutostartKey) {
  // The live state is true while the given object says false, so the output below shows which of
  // the two wins.
  ASSERT_TRUE(autostart->enable());
  auto given = records::PersistedAppSettings::from_json_text(R"({"autostart":false,"show_toolbar":false})");
  ASSERT_TRUE(given);
  ASSERT_TRUE(settings->set_persisted_settings(*given));
  auto object = stored(kSettingsFile)["appSettings"];
  EXPECT_FALSE(object.as_object()->contains("autostart"));
  EXPECT_EQ(object["show_toolbar"], json::Value(false));

  auto text = settings->get_app_settings().value().to_json_text().value();
  EXPECT_TRUE(text.starts_with(R"({"autostart":true,)")) << text;
  // The text starts with a brace, so the first match of the quoted key is at index 1. Searching
  // from index 2 finds only a second one. The leading quote in the pattern keeps
  // intended_autostart from matching.
  EXPECT_EQ(text.find(R"("autostart")", 2), std::string::npos) << text;
}

// Setting a key reads the object, changes it and writes it back. If two threads overlapped in
// that, the later write would drop the other's key.
TEST_F(AppSettingsTest, ConcurrentWritersOfOneObjectLoseNothing) {
  user->sign_in("u-1");
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      for (int j = 0; j < 10; ++j) {
        EXPECT_TRUE(settings->set_app_setting("k" + std::to_string(i) + "_" + std::to_string(j), json::Value(j)));
      }
    });
  }
  // The join has to come before the file is read, and a thread destroyed while still joinable
  // would end the process.
  for (auto& t : writers) t.join();
  auto object = stored(kSettingsFile)["user_settings:u-1"];
  ASSERT_TRUE(object.is_object());
  // Eight threads with ten distinct keys each make 80. The exact count also shows that no defaults
  // are added to the object.
  EXPECT_EQ(object.object_unchecked().size(), 80u);
}

}  // namespace
}  // namespace tolvex::core
