// The error-reporting client against the local service's envelope sink.
#include <gtest/gtest.h>

#include "core/error_reporting.h"
#include "json/writer.h"
#include "net/trust.h"
#include "runtime/executor.h"
#include "support/local_service.h"

namespace tolvex::core {
namespace {

// Sends two events by different routes. The first goes through send and is awaited, the second
// through capture_error, which only the flush waits for. Because the first is finished before the
// second is captured, the envelopes can be checked by position.
TEST(ErrorReportingSink, SendsScrubbedEventsWithReleaseAndEnvironment) {
  auto service = testing::LocalService::start();
  ASSERT_TRUE(service.has_value()) << service.error().message();
  // The client address below is https on the loopback service, so its certificate authority has to
  // be configured before anything connects.
  ASSERT_TRUE(net::configure_trust((*service)->ca_file()).has_value());
  runtime::Runtime rt;
  // The user part of the address is the key and the last path segment the project; both come back
  // in the envelope as "key" and "7".
  auto client = ErrorReportingClient::start(
      "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string((*service)->https_port()) + "/7", rt);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The result is nested: the outer one comes from block_on, the inner one from the send itself.
  // Both must hold a value.
  auto sent = rt.block_on((*client)->send(ErrorEvent{.event_id = "0123456789abcdef0123456789abcdef",
                                                     .message = "upload 1234567 failed"}));
  ASSERT_TRUE(sent.has_value() && sent->has_value()) << (sent ? sent->error().message() : sent.error().message());
  (*client)->capture_error("second 123e4567-e89b-12d3-a456-426614174000");
  (*client)->flush(std::chrono::seconds(10));

  auto reports = (*service)->error_reports();
  ASSERT_TRUE(reports.has_value());
  const auto& envelopes = *reports;
  ASSERT_TRUE(envelopes.is_array()) << json::to_string(*reports);
  // The count is asserted, not expected, because the lines below index both envelopes.
  ASSERT_EQ(envelopes.as_array()->size(), 2u) << json::to_string(*reports);
  EXPECT_EQ(envelopes[0]["project"], json::Value("7")) << json::to_string(*reports);
  EXPECT_EQ(envelopes[0]["key"], json::Value("0123456789abcdef0123456789abcdef"));
  const std::string first = json::to_string(envelopes[0]["items"][0]["payload"]);
  // The digit run 1234567 becomes one asterisk while the words around it stay, so the text reads
  // "upload * failed".
  EXPECT_NE(first.find(R"("formatted":"upload * failed")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("release":"tolvex_desktop@1.30.2")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("environment":"production")"), std::string::npos) << first;
  const std::string second = json::to_string(envelopes[1]["items"][0]["payload"]);
  // The whole UUID, hyphens included, collapses into a single asterisk, not one for each group.
  EXPECT_NE(second.find(R"("formatted":"second *")"), std::string::npos) << second;
}

// Captures a tagged warning and then a plain error on the same client, to show that tags belong to
// one event and do not stay on the client. The flush between the two fixes their order at the
// sink.
TEST(ErrorReportingSink, WarningMessagesCarryTheirOwnTagsOnly) {
  auto service = testing::LocalService::start();
  ASSERT_TRUE(service.has_value()) << service.error().message();
  ASSERT_TRUE(net::configure_trust((*service)->ca_file()).has_value());
  runtime::Runtime rt;
  auto client = ErrorReportingClient::start(
      "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string((*service)->https_port()) + "/7", rt);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  (*client)->capture_message(ReportLevel::warning, "item expired", {{"item_id", "a-1"}, {"error_type", "Expired"}});
  (*client)->flush(std::chrono::seconds(10));
  (*client)->capture_error("afterwards");
  (*client)->flush(std::chrono::seconds(10));

  auto reports = (*service)->error_reports();
  ASSERT_TRUE(reports.has_value());
  ASSERT_EQ(reports->as_array()->size(), 2u) << json::to_string(*reports);
  const json::Value& warning = (*reports)[0]["items"][0]["payload"];
  EXPECT_EQ(warning["level"], json::Value("warning"));
  EXPECT_EQ(warning["message"]["formatted"], json::Value("item expired"));
  // This compares serialized text, so it also fixes the order of the tags: item_id first, as they
  // were passed.
  EXPECT_EQ(json::to_string(warning["tags"]), R"({"item_id":"a-1","error_type":"Expired"})");
  const json::Value& later = (*reports)[1]["items"][0]["payload"];
  EXPECT_EQ(later["level"], json::Value("error"));
  // The member must be absent altogether; an empty tags object would fail here too.
  EXPECT_FALSE(later.as_object()->contains("tags")) << json::to_string(later);
}

}  // namespace
}  // namespace tolvex::core
