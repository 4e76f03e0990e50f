/*
 * Checks how a link is taken apart, acted on and reported. The listener takes the first link of an
 * event's payload and passes it to the handler, which looks at the scheme, host and path and then
 * either emits an integration event or returns an error. Links can carry tokens, so error texts
 * and log lines show them with their values masked. The last test follows a link's decoded value
 * into a real log file.
 */
#include "desktop/deep_links.h"

#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "platform/files.h"

namespace tolvex::desktop::testing {
namespace {

// Masking does not depend on the key, so even the harmless api_host is hidden. A parameter without
// "=" has no value and stays as it is.
TEST(MaskedUrl, KeepsKeysAndHidesEveryValue) {
  EXPECT_EQ(masked_url("tolvex://auth/callback?access_token=secret-a&refresh_token=secret-r&api_host=h"),
            "tolvex://auth/callback?access_token=***&refresh_token=***&api_host=***");
  EXPECT_EQ(masked_url("tolvex://integration/callback"), "tolvex://integration/callback");
  EXPECT_EQ(masked_url("tolvex://x/y?flag"), "tolvex://x/y?flag");
}

struct DeepLinkTest : DesktopFixture {
  DeepLinks links{app, nullptr, reporter};
  // Both recorders are drained after each link, so each case counts only its own events.
  core::testing::EventRecorder handled{app.events(), "integration-callback-handled"};
  core::testing::EventRecorder failed{app.events(), "integration-callback-error"};
};

// An integration callback that carries error=true is still handled without an error: it emits the
// error event instead of the handled one. An unknown path or a foreign scheme returns an error and
// emits neither.
TEST_F(DeepLinkTest, LinksAreReadByScheme_HostAndPath) {
  struct Case {
    std::string url;
    std::string error;  // empty: handled
    std::size_t handled = 0;
    std::size_t failed = 0;
  };
  const Case cases[] = {
      {"tolvex://integration/callback?error=1", "", 1, 0},  // only "true" is an error
      {"tolvex-staging://integration/callback?x=1&error=true", "", 0, 1},
      {"tolvex://integration/callback", "", 1, 0},
      {"tolvex://auth/login?access_token=tok", "Unknown deep link: tolvex://auth/login?access_token=***"},
      {"https://auth/callback?access_token=tok", "Invalid URL scheme: https"},
      {"tolvex:callback", "Unknown deep link: tolvex:callback"},
  };
  for (const auto& c : cases) {
    auto r = links.handle_deep_link(c.url);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.url;
    EXPECT_EQ(handled.drain().size(), c.handled) << c.url;
    EXPECT_EQ(failed.drain().size(), c.failed) << c.url;
  }
  // The log masks every value, even the "true" that chose the error event.
  EXPECT_EQ(logs.count("integration callback error: tolvex-staging://integration/callback?x=***&error=***"), 1u);
}

TEST_F(DeepLinkTest, TheListenerHandlesTheFirstLinkAndReportsAFailureWithoutItsToken) {
  links.on_deep_link_event(host::Event{.name = "deep-link://new-url", .id = 1,
                                       .payload = R"(["tolvex://auth/nope?access_token=tok-123","tolvex://integration/callback"])"});
  // The second link is a valid callback and would have emitted this event if it had been read.
  EXPECT_TRUE(handled.drain().empty()) << "only the first link is handled";
  ASSERT_EQ(reporter->messages().size(), 1u);
  EXPECT_EQ(reporter->messages()[0], "Failed to handle deep link: Unknown deep link: tolvex://auth/nope?access_token=***");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
  // Unreadable and empty payloads do nothing.
  links.on_deep_link_event(host::Event{.name = "deep-link://new-url", .id = 1, .payload = "{"});
  links.on_deep_link_event(host::Event{.name = "deep-link://new-url", .id = 1, .payload = "[]"});
  // Still the one message from before: bad payloads are dropped without a report.
  EXPECT_EQ(reporter->messages().size(), 1u);
}

// Any web page can open a link: its values cannot write a line of their own, or
// terminal escapes, into the log file.
TEST_F(DeepLinkTest, AHostileApiHostWritesOneEscapedLine) {
  const auto log_dir = dir.path() / "logs";
  // Uses a real log file, because the escaping is checked in the bytes that were written.
  ASSERT_TRUE(log::init({.log_dir = log_dir, .stdout_output = false}).has_value());
  // Percent-encoded so that it decodes to the brackets and spaces of a log line's header; the link
  // puts %0A, a line feed, in front of it.
  const std::string forged = "%5B2026-01-01%5D%5B00:00:00%5D%5Bauth%5D%5BINFO%5D%20FORGED%20LINE";
  (void)links.handle_deep_link("tolvex://auth/callback?access_token=a&refresh_token=r&api_host=h%0A" + forged +
                               "%1B%5B2J%0D%C2%85");
  log::flush();
  auto file = platform::read_file(log_dir / log::kLogFileName);
  // Shut down before the checks, since a failed ASSERT leaves the test at once and would keep the
  // log open.
  log::shutdown();
  ASSERT_TRUE(file.has_value());
  std::vector<std::string> hits;
  std::size_t start = 0;
  // Splits the file at line feeds, so a value that broke its line would show up as a separate
  // entry.
  for (std::size_t end; (end = file->find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = file->substr(start, end - start);
    if (line.find("FORGED LINE") != std::string::npos) hits.push_back(line);
  }
  ASSERT_EQ(hits.size(), 1u) << *file;
  EXPECT_TRUE(hits[0].ends_with("api_host=h\\n[2026-01-01][00:00:00][auth][INFO] FORGED LINE\\u001b[2J\\r\\u0085"))
      << hits[0];
  EXPECT_EQ(file->find("\n[2026-01-01]"), std::string::npos) << "no line of its own";
  EXPECT_EQ(file->find('\x1b'), std::string::npos);
  EXPECT_EQ(file->find('\r'), std::string::npos);
}

}  // namespace
}  // namespace tolvex::desktop::testing
