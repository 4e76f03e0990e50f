/*
 * Checks that an audio device reads from an object or from a positional array and is written in
 * one fixed form, and that lists of devices, windows and displays become JSON arrays. The text and
 * the value path share the reading rules but word some errors differently, so too long an array is
 * tested on both.
 */
#include "records/audio_device.h"

#include <gtest/gtest.h>

#include <string>

#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

TEST(AudioDeviceTest, ReadsObjectsAndArrays) {
  const std::string written = R"({"id":"mic-1","name":"Mic","isSelected":true,"isDefault":false})";
  struct Case {
    const char* in;
  };
  // Key order and unknown members make no difference, and an array gives the id, the name, the
  // selected flag and the default flag in that order. All three inputs must end in the same
  // written text.
  const Case cases[] = {
      {R"({"id":"mic-1","name":"Mic","isSelected":true,"isDefault":false})"},
      {R"({"isDefault":false,"future":{"x":[1]},"isSelected":true,"name":"Mic","id":"mic-1"})"},
      {R"(["mic-1","Mic",true,false])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = AudioDevice::from_json_text(c.in);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->to_json_text(), written);
    EXPECT_EQ(AudioDevice::from_value(d->to_value()).value(), *d);
  }
}

TEST(AudioDeviceTest, Failures) {
  struct Case {
    const char* in;
    const char* message;
  };
  // The column is where the reader stood when it gave up: the end of a wrong value, the end of a
  // repeated key, or the closing bracket when something is missing. A fifth array element is
  // reported at that element, column 21.
  const Case cases[] = {
      {R"({"id":"a","name":"b","isSelected":"true","isDefault":false})",
       "invalid type: string \"true\", expected a boolean at line 1 column 40"},
      {R"({"id":null,"name":"b","isSelected":true,"isDefault":false})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"isDefault":false})", "missing field `id` at line 1 column 19"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"(["a","b",true])", "invalid length 3, expected struct AudioDevice with 4 elements at line 1 column 14"},
      {R"(["a","b",true,false,1])", "trailing characters at line 1 column 21"},
      {R"(5)", "invalid type: integer `5`, expected struct AudioDevice at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(fails_with(AudioDevice::from_json_text(c.in), c.message));
  }
}

TEST(AudioDeviceTest, OptionalDeviceIsNull) {
  // A null is a successful read of no device, not an error, and no device is written as null
  // again.
  EXPECT_FALSE(AudioDevice::optional_from_value(json::Value()).value());
  EXPECT_EQ(optional_audio_device_to_value(std::nullopt), json::Value());
}

TEST(AudioDeviceTest, ListsAreCompactArrays) {
  EXPECT_EQ(audio_devices_to_json_text({}), "[]");
  // Windows are written with snake_case keys, unlike the camelCase ones of a device, and quotes in
  // a title are escaped.
  EXPECT_EQ(windows_to_json_text({{4242, "Doc \"1\"", "app.exe", 4242}}),
            R"([{"id":4242,"title":"Doc \"1\"","app_name":"app.exe","app_pid":4242}])");
  EXPECT_EQ(displays_to_json_text({{1, "Main", 1920, 1080}, {2, "B", 800, 600}}),
            R"([{"id":1,"name":"Main","width":1920,"height":1080},{"id":2,"name":"B","width":800,"height":600}])");
}

}  // namespace
}  // namespace tolvex::records

namespace tolvex::records {
namespace {

TEST(AudioDeviceTest, ValuePathRefusesExtraElements) {
  // The same five elements as text give "trailing characters"; from a value the whole length is
  // known, so the message names it.
  const json::Value v = json::Array{"a", "b", true, false, 1};
  EXPECT_TRUE(testing::fails_with(AudioDevice::from_value(v), "invalid length 5, expected fewer elements in array"));
}

}  // namespace
}  // namespace tolvex::records
