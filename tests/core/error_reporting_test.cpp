// Error reporting: the identifier scrub, the DSN and the event hook.
#include "core/error_reporting.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::core {
namespace {

// Together the cases fix the limits. Five digits stay and six go, and the Arabic-Indic run counts
// as six characters although it takes twelve bytes in UTF-8. A run glued to letters stays. UUIDs
// and ULIDs match in either case, but a ULID may not start with 8 or contain U, which its alphabet
// leaves out.
TEST(ErrorReporting, ScrubsUuidsUlidsAndLongDigitRuns) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"id 123e4567-e89b-12d3-a456-426614174000 failed", "id * failed"},
           {"id 123E4567-E89B-12D3-A456-426614174000 failed", "id * failed"},
           {"ulid 01ARZ3NDEKTSV4RRFFQ69G5FAV here", "ulid * here"},
           {"ulid 01arz3ndektsv4rrffq69g5fav here", "ulid * here"},
           {"ulid 81ARZ3NDEKTSV4RRFFQ69G5FAV here", "ulid 81ARZ3NDEKTSV4RRFFQ69G5FAV here"},
           {"ulid 01ARZ3NDEKTSV4RRFFQ69G5FAU here", "ulid 01ARZ3NDEKTSV4RRFFQ69G5FAU here"},
           {"five 12345 stays", "five 12345 stays"},
           {"seven 1234567 goes", "seven * goes"},
           {"glued abc1234567 stays", "glued abc1234567 stays"},
           {"two 1234567 7654321", "two * *"},
           // Any Unicode decimal digit counts (Arabic-Indic digits).
           {"arabic \u0661\u0662\u0663\u0664\u0665\u0666 run", "arabic * run"},
           {"nothing to scrub", "nothing to scrub"},
           {"", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(scrub_identifiers(c.in), c.out);
  }
}

// The hook changes the event in place. Exception types keep their digits, and a value or message
// that is absent stays absent instead of becoming empty text.
TEST(ErrorReporting, EventHookScrubsMessageAndExceptionValuesOnly) {
  ErrorEvent event{.event_id = "0123456789abcdef0123456789abcdef",
                   .message = "user 1234567 failed",
                   .exceptions = {{.type = "Error 1234567", .value = "session 123e4567-e89b-12d3-a456-426614174000"},
                                  {.type = "Other", .value = std::nullopt}}};
  scrub_event(event);
  EXPECT_EQ(event.message, std::optional<std::string>("user * failed"));
  EXPECT_EQ(event.exceptions[0].type, "Error 1234567");
  EXPECT_EQ(event.exceptions[0].value, std::optional<std::string>("session *"));
  EXPECT_EQ(event.exceptions[1].value, std::nullopt);
  ErrorEvent empty;
  scrub_event(empty);
  EXPECT_EQ(empty.message, std::nullopt);
}

TEST(ErrorReporting, ParsesTheDsn) {
  auto dsn = parse_dsn("https://0123456789abcdef0123456789abcdef@127.0.0.1:8443/42");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
  // The DSN's last path part, 42, moves into the API path, and the key is left out of the URL.
  EXPECT_EQ(dsn->envelope_url(), "https://127.0.0.1:8443/api/42/envelope/");
  // Besides text that is no URL, these lack a key, lack a project, use another scheme or have a
  // project that is not a number. All give the same message, which does not repeat the input.
  for (std::string_view bad : {"", "not a dsn", "https://127.0.0.1/1", "https://key@127.0.0.1/", "ftp://k@h/1",
                               "https://k@h/abc"}) {
    SCOPED_TRACE(bad);
    auto r = parse_dsn(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid value for DSN");
  }
  // The release name is spelled out here, so this text must change whenever the version in it
  // does.
  EXPECT_EQ(error_reporting_release(), "tolvex_desktop@1.30.2");
}

}  // namespace
}  // namespace tolvex::core
