/*
 * Checks how the app settings are read, filled with defaults and written, including keys that the
 * record does not know. Such extra keys are kept in order and written after the fifteen named
 * ones, so a reading followed by a writing loses no setting. Because the default recording folder
 * depends on the user's profile, the fixture supplies a fixed profile folder before the tests read
 * anything. The later tests cover the wrapper that adds the live autostart flag and must not write
 * a key twice.
 */
#include "records/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

std::filesystem::path test_profile() { return "/home/tester"; }

// Replaces the process-wide profile folder provider, so the expected texts can name a fixed path.
// A test of default settings outside this fixture would see a different folder.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_profile_folder_provider(&test_profile); }
  // Takes the provider away again even when the test has failed, so other tests in the same
  // program are not given /home/tester.
  void TearDown() override { set_profile_folder_provider(nullptr); }
};

// The written form of an empty object, with the named keys in their fixed order. Other tests cut
// braces off this text to add keys, so it must stay compact, with no blanks around the outer
// braces.
const std::string kDefaultsText =
    R"({"default_audio_input":null,"save_recordings_to_computer":false,)"
    R"("recording_location":"/home/tester/Documents/Tolvex","show_recording_consent_modal":true,)"
    R"("issue_adding_tolvex_notifications":true,"meeting_detected_notifications":true,)"
    R"("meeting_detected_disabled_apps":[],"report_ready_notifications":true,)"
    R"("join_and_start_meeting_notifications":true,)"
    R"("join_and_start_meeting_notifications_with_no_attendees":true,)"
    R"("recording_reminder_notifications":true,"meeting_end_detected_notifications":true,)"
    R"("mixpanel_enabled":true,"theme":null,"intended_autostart":true})";

TEST_F(SettingsTest, EmptyObjectTakesEveryDefaultAndWritesAllFifteenKeys) {
  auto s = PersistedAppSettings::from_json_text("{}");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->recording_location, std::filesystem::path("/home/tester/Documents/Tolvex"));
  EXPECT_FALSE(s->save_recordings_to_computer);
  EXPECT_TRUE(s->mixpanel_enabled);
  // Defaults belong to named keys; filling them in must not create extra ones.
  EXPECT_TRUE(s->extra_settings.empty());
  EXPECT_EQ(s->to_json_text().value(), kDefaultsText);
}

TEST_F(SettingsTest, ReadsAndRoundTrips) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // written form after reading; empty: same as `in`
  };
  // An empty location is a given value and is not replaced by the default, whereas a null theme
  // counts as no theme. Named keys are written in the record's order whatever the input order, and
  // the extras follow in the order they came, with "Theme" kept apart from "theme".
  const Case cases[] = {
      {"defaults written back", kDefaultsText, ""},
      {"theme null is none", R"({"theme":null})", kDefaultsText},
      {"empty location stays empty", R"({"recording_location":""})",
       R"({"default_audio_input":null,"save_recordings_to_computer":false,"recording_location":"",)"
       R"("show_recording_consent_modal":true,"issue_adding_tolvex_notifications":true,)"
       R"("meeting_detected_notifications":true,"meeting_detected_disabled_apps":[],)"
       R"("report_ready_notifications":true,"join_and_start_meeting_notifications":true,)"
       R"("join_and_start_meeting_notifications_with_no_attendees":true,)"
       R"("recording_reminder_notifications":true,"meeting_end_detected_notifications":true,)"
       R"("mixpanel_enabled":true,"theme":null,"intended_autostart":true})"},
      {"extra keys after the named ones",
       R"({"show_toolbar":false,"Theme":"dark","intended_autostart":false,"theme":"light",)"
       R"("toolbar_position":{"x":-5,"y":10}})",
       R"({"default_audio_input":null,"save_recordings_to_computer":false,)"
       R"("recording_location":"/home/tester/Documents/Tolvex","show_recording_consent_modal":true,)"
       R"("issue_adding_tolvex_notifications":true,"meeting_detected_notifications":true,)"
       R"("meeting_detected_disabled_apps":[],"report_ready_notifications":true,)"
       R"("join_and_start_meeting_notifications":true,)"
       R"("join_and_start_meeting_notifications_with_no_attendees":true,)"
       R"("recording_reminder_notifications":true,"meeting_end_detected_notifications":true,)"
       R"("mixpanel_enabled":true,"theme":"light","intended_autostart":false,)"
       R"("show_toolbar":false,"Theme":"dark","toolbar_position":{"x":-5,"y":10}})"},
      {"every kind of extra value",
       R"({"a":null,"b":[1,-2,1.5,"x",{"c":true}],"d":18446744073709551615})",
       kDefaultsText.substr(0, kDefaultsText.size() - 1) +
           R"(,"a":null,"b":[1,-2,1.5,"x",{"c":true}],"d":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = PersistedAppSettings::from_json_text(c.in);
    ASSERT_TRUE(s) << s.error().message();
    // An empty out cannot be a real expectation, since a written record has at least its braces,
    // so it is free to mean "same as the input".
    const std::string expected = c.out.empty() ? c.in : c.out;
    auto text = s->to_json_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, expected);
    // Reading the written text must give an equal record, so the defaults now spelled out mean the
    // same as the keys that were missing.
    auto again = PersistedAppSettings::from_json_text(*text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *s);
    // The same round trip without text: the value path has its own reader and writer entry points,
    // and they must agree with the text path.
    auto value = s->to_value();
    ASSERT_TRUE(value);
    auto from_value = PersistedAppSettings::from_value(*value);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, *s);
  }
}

TEST_F(SettingsTest, ExtraKeysKeepCaseVariantsApart) {
  auto s = PersistedAppSettings::from_json_text(R"({"show_toolbar":false,"Theme":"dark"})");
  ASSERT_TRUE(s);
  // "Theme" must not set the named member, even though it differs by one capital alone.
  EXPECT_FALSE(s->theme.has_value());
  ASSERT_EQ(s->extra_settings.size(), 2u);
  // find returns a pointer, null when the key is missing, so it is checked before the next line
  // dereferences it.
  ASSERT_NE(s->extra_settings.find("show_toolbar"), nullptr);
  EXPECT_EQ(*s->extra_settings.find("show_toolbar"), json::Value(false));
  ASSERT_NE(s->extra_settings.find("Theme"), nullptr);
  EXPECT_EQ(*s->extra_settings.find("Theme"), json::Value(std::string("dark")));
}

TEST_F(SettingsTest, WrongTypesFailOnTheValuePath) {
  struct Case {
    const char* in;
    const char* message;
  };
  // A missing key takes its default, but null is refused for the path, the booleans and the list.
  // An array in place of the object is refused too, although the other record tables accept an
  // array form.
  const Case cases[] = {
      {R"({"recording_location":null})", "invalid type: null, expected path string"},
      {R"({"mixpanel_enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"theme":5})", "invalid type: integer `5`, expected a string"},
      {R"({"meeting_detected_disabled_apps":["zoom",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"meeting_detected_disabled_apps":null})", "invalid type: null, expected a sequence"},
      {R"([])", "invalid type: sequence, expected struct PersistedAppSettings"},
      {R"("x")", "invalid type: string \"x\", expected struct PersistedAppSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The text itself is valid JSON, so parsing has to succeed and the error must come from
    // reading the record. The value carries no positions, so the messages have no line or column.
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    EXPECT_TRUE(fails_with(PersistedAppSettings::from_value(*v), c.message));
  }
}

TEST_F(SettingsTest, EmptyDisabledAppsArrayReads) {
  auto s = PersistedAppSettings::from_json_text(R"({"meeting_detected_disabled_apps":[]})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->meeting_detected_disabled_apps.empty());
}

TEST_F(SettingsTest, FallbackHasEveryBooleanFalse) {
  // The fallback is not the set of defaults: the location is empty and the switches are all off,
  // among them show_recording_consent_modal and mixpanel_enabled, which are true by default.
  const auto f = PersistedAppSettings::fallback();
  EXPECT_EQ(f.to_json_text().value(),
            R"({"default_audio_input":null,"save_recordings_to_computer":false,"recording_location":"",)"
            R"("show_recording_consent_modal":false,"issue_adding_tolvex_notifications":false,)"
            R"("meeting_detected_notifications":false,"meeting_detected_disabled_apps":[],)"
            R"("report_ready_notifications":false,"join_and_start_meeting_notifications":false,)"
            R"("join_and_start_meeting_notifications_with_no_attendees":false,)"
            R"("recording_reminder_notifications":false,"meeting_end_detected_notifications":false,)"
            R"("mixpanel_enabled":false,"theme":null,"intended_autostart":false})");
  // Guards against the two being merged into one, which would turn the switches on wherever the
  // fallback is used.
  EXPECT_NE(f, PersistedAppSettings::from_json_text("{}").value());
}

TEST_F(SettingsTest, NonUtf8LocationFailsTheWrite) {
  PersistedAppSettings s;
  // The bytes ff and fe never occur in UTF-8. A path may hold them, a JSON string may not, so both
  // ways of writing return an error and do not replace the bytes.
  s.recording_location = std::filesystem::path(std::string("/tmp/\xff\xfe"));
  EXPECT_TRUE(fails_with(s.to_json_text(), "path contains invalid UTF-8 characters"));
  EXPECT_TRUE(fails_with(s.to_value(), "path contains invalid UTF-8 characters"));
}

TEST_F(SettingsTest, MatchesOnlyExactNamedKeys) {
  // A name that does not match exactly maps to other, the same split that sends "Theme" and
  // "show_toolbar" to the extra settings above.
  EXPECT_EQ(match_persisted_settings_field("theme"), PersistedSettingsField::theme);
  EXPECT_EQ(match_persisted_settings_field("intended_autostart"), PersistedSettingsField::intended_autostart);
  EXPECT_EQ(match_persisted_settings_field("Theme"), PersistedSettingsField::other);
  EXPECT_EQ(match_persisted_settings_field("show_toolbar"), PersistedSettingsField::other);
}

TEST_F(SettingsTest, AppSettingsPutsAutostartFirst) {
  AppSettings a;
  a.autostart = true;
  a.settings = PersistedAppSettings::from_json_text(R"({"show_toolbar":true})").value();
  EXPECT_EQ(a.to_json_text().value(),
            R"({"autostart":true,)" + kDefaultsText.substr(1, kDefaultsText.size() - 2) + R"(,"show_toolbar":true})");
}

// A page that stores the object it was given sends "autostart" back as an
// extra key: the live flag is the one written, once, in either form.
TEST_F(SettingsTest, ExtraKeysThatTheRecordWritesItselfAreNotWrittenTwice) {
  AppSettings a;
  a.autostart = false;
  // The extra "autostart" is true while the live flag is false, so the written text shows which of
  // the two was used.
  a.settings = PersistedAppSettings::from_json_text(R"({"autostart":true,"show_toolbar":true})").value();
  // Reading cannot put a named key among the extras, so it is set by hand. The theme must still be
  // written once, with the member's null and not "stale".
  a.settings.extra_settings.set("theme", "stale");  // a named key, put in by code
  const std::string expected =
      R"({"autostart":false,)" + kDefaultsText.substr(1, kDefaultsText.size() - 2) + R"(,"show_toolbar":true})";
  EXPECT_EQ(a.to_json_text().value(), expected);
  // The value form goes through its own writer, so the rule about repeated keys is checked there
  // separately.
  EXPECT_EQ(json::to_string(a.to_value().value()), expected);
  // The settings alone keep "autostart": the record does not write it itself.
  EXPECT_NE(a.settings.to_json_text().value().find(R"("autostart":true)"), std::string::npos);
  // The settings written alone also skip an extra that repeats one of their named keys.
  EXPECT_EQ(a.settings.to_json_text().value().find("stale"), std::string::npos);

  // Unlike writing, which leaves the extras as they are, this changes the settings: "autostart"
  // and "theme" are both removed and the unknown show_toolbar stays.
  drop_app_settings_keys(a.settings);
  EXPECT_EQ(a.settings.extra_settings, json::Object({{"show_toolbar", true}}));
}

TEST_F(SettingsTest, DefaultLocationFollowsTheProfileFolder) {
  // Calls the function directly, so a failure here points at the folder itself and not at the
  // reading of settings.
  EXPECT_EQ(default_recording_location(), std::filesystem::path("/home/tester/Documents/Tolvex"));
}

}  // namespace
}  // namespace tolvex::records
