// The "sentry" plugin called as the web UI calls it, with the native client
// sending to the local service's envelope sink over TLS.
#include "core/error_reporting_plugin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/fakes.h"
#include "host/harness.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net/trust.h"
#include "support/local_service_suite.h"

namespace tolvex::core {
namespace {

using host::Answer;

using testing::array_length;

// Serves both as the key in the client's DSN and as the key the sink must report for each
// envelope.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// A page's envelope: an event item without length, whose texts carry
// identifiers, then a client report with a length.
std::string page_envelope() {
  // The quantity has seven digits, enough to be scrubbed in an event's message. It must arrive
  // unchanged, because a client report is not an event. The item header's length is taken from
  // this text, so the two stay in step when it is edited.
  const std::string report = R"({"discarded_events":[{"reason":"ratelimit","quantity":1234567}]})";
  return R"({"event_id":"fedcba9876543210fedcba9876543210","sent_at":"2024-05-01T10:00:00Z",)"
         R"("dsn":"https://otherkey@ingest.invalid/9"})"
         "\n"
         R"({"type":"event"})"
         "\n"
         R"({"event_id":"fedcba9876543210fedcba9876543210","message":"fetch /sessions/1234567 failed",)"
         R"("exception":{"values":[{"type":"TypeError 1234567","value":"session 123e4567-e89b-12d3-a456-426614174000"}]},)"
         R"("breadcrumbs":[{"message":"opened 7654321"}],"environment":"production"})"
         "\n"
         R"({"type":"client_report","length":)" +
         std::to_string(report.size()) + "}\n" + report + "\n";
}

// Writes the text as a JSON array of byte values, the other form the envelope command takes: `{a`
// becomes `[123,97]`. The cast through unsigned char matters where char is signed, since a byte
// such as 0xC3 must come out as 195 and not as a huge number. `out` holds only the bracket before
// the first byte, so no comma leads the list.
std::string bytes_json(std::string_view text) {
  std::string out = "[";
  for (char c : text) {
    if (out.size() > 1) out += ",";
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  return out + "]";
}

// Runs the plugin inside a host harness, with a client whose DSN points at the local service.
// Tests send commands as a page would or call the client directly, then read through `reports()`
// what the service received. Both ways use the same client, so scope state such as breadcrumbs is
// shared between them.
class ErrorReportingPluginTest : public tolvex::testing::LocalServiceSuite {
 protected:
  void SetUp() override {
    LocalServiceSuite::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // setup would go on with no usable service.
    if (HasFatalFailure()) return;
    // The client sends over TLS to the local service, so the service's CA file is made trusted
    // before the client starts.
    ASSERT_TRUE(net::configure_trust(service().ca_file()).has_value());
    auto started = ErrorReportingClient::start(
        "https://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(service().https_port()) + "/7",
        harness.runtime());
    ASSERT_TRUE(started.has_value()) << started.error().message();
    client = *started;
    // The plugin is added before the harness starts and gets the same client that the tests hold.
    ASSERT_TRUE(harness.app().plugins().add(error_reporting_plugin(client)));
    harness.start();
  }

  Answer call(std::string_view command, const std::string& args) {
    return harness.call("plugin:sentry|" + std::string(command), args);
  }

  // Flushes first, waiting up to 10 s, because envelopes still queued in the client would be
  // missing from the service's answer. If the service cannot be read, the failure is recorded and
  // null is returned, which is not an array and so has no length for the callers to accept.
  json::Value reports() {
    client->flush(std::chrono::seconds(10));
    auto r = service().error_reports();
    EXPECT_TRUE(r.has_value());
    return r.value_or(json::Value());
  }

  // Members are destroyed in reverse order, so the fixture gives up its share of the client before
  // the harness, whose runtime the client was started on, goes away.
  host::testing::HostHarness harness;
  std::shared_ptr<ErrorReportingClient> client;
};

// Sends one envelope twice, as text and as a byte array, and expects the same result from both.
// The page's DSN names another key, host and project, so finding the client's DSN in the header
// shows that it was replaced, while `sent_at` stays as the page wrote it.
TEST_F(ErrorReportingPluginTest, ForwardsPageEnvelopesScrubbedWithTheNativeDsn) {
  const std::string envelope = page_envelope();
  EXPECT_EQ(call("envelope", R"({"envelope":)" + host::json_string(envelope) + "}"), Answer::null());
  EXPECT_EQ(call("envelope", R"({"envelope":)" + bytes_json(envelope) + "}"), Answer::null());

  const json::Value envelopes = reports();
  ASSERT_TRUE(envelopes.is_array());
  ASSERT_EQ(array_length(envelopes), 2u) << json::to_string(envelopes);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "text" : "bytes");
    const json::Value& e = envelopes[i];
    EXPECT_EQ(e["project"], json::Value("7"));
    EXPECT_EQ(e["key"], json::Value(kKey));
    EXPECT_EQ(e["header"]["dsn"], json::Value("https://" + std::string(kKey) + "@127.0.0.1:" +
                                              std::to_string(service().https_port()) + "/7"));
    EXPECT_EQ(e["header"]["sent_at"], json::Value("2024-05-01T10:00:00Z"));
    ASSERT_EQ(array_length(e["items"]), 2u);
    const json::Value& event = e["items"][0]["payload"];
    EXPECT_EQ(event["message"], json::Value("fetch /sessions/* failed"));
    EXPECT_EQ(event["exception"]["values"][0]["value"], json::Value("session *"));
    // Only the message and the exception values are scrubbed.
    EXPECT_EQ(event["exception"]["values"][0]["type"], json::Value("TypeError 1234567"));
    EXPECT_EQ(event["breadcrumbs"][0]["message"], json::Value("opened 7654321"));
    EXPECT_EQ(e["items"][1]["type"], json::Value("client_report"));
    // The same seven digits that became `*` in the event's message survive here as a number.
    EXPECT_EQ(e["items"][1]["payload"]["discarded_events"][0]["quantity"], json::Value(1234567u));
  }
}

TEST_F(ErrorReportingPluginTest, NativeEventsCarryTheScopesUserUntilItIsCleared) {
  client->set_user("42");
  client->capture_error("first");
  client->set_user(std::nullopt);
  client->capture_error("second");
  const json::Value envelopes = reports();
  ASSERT_EQ(array_length(envelopes), 2u) << json::to_string(envelopes);
  // Keyed by message text, so the result does not depend on which envelope arrived first.
  std::map<std::string, json::Value> users;
  for (std::size_t i = 0; i < 2; ++i) {
    const json::Value& event = envelopes[i]["items"][0]["payload"];
    // The message may be an object with a `formatted` text or a plain string. Both are turned into
    // JSON text, which keeps the quotes, so the keys looked up below are `"first"` and `"second"`
    // with their quotes.
    const auto* message = event["message"].as_object();
    const std::string text = message ? json::to_string(event["message"]["formatted"]) : json::to_string(event["message"]);
    // An event without a user is noted as null, the value expected once the user has been cleared.
    users[text] = event.as_object()->contains("user") ? event["user"] : json::Value();
  }
  EXPECT_EQ(users[R"("first")"], json::Value(json::Object{{"id", json::Value("42")}}));
  EXPECT_EQ(users[R"("second")"], json::Value());
}

TEST_F(ErrorReportingPluginTest, RefusesMalformedEnvelopesAndSendsNothing) {
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  // Encodes the body as a JSON string, so its line breaks and quotes reach the command unchanged.
  auto with = [](std::string_view body) { return R"({"envelope":)" + host::json_string(body) + "}"; };
  // Each `error` is the start of the expected message, and items are counted from 1. In the length
  // case the header promises 50 bytes but only the 4 of `abc` and its newline follow. The cases
  // whose fault lies after a good first item show that one bad item refuses the whole envelope.
  const std::vector<Case> cases{
      {"header not JSON", with("not json\n{\"type\":\"event\"}\n{}\n"), "invalid envelope: the header: "},
      {"header an array", with("[1]\n{\"type\":\"event\"}\n{}\n"), "invalid envelope: the header is not a JSON object"},
      {"no items", with("{\"event_id\":\"a\"}\n"), "invalid envelope: it has no items"},
      {"empty text", with(""), "invalid envelope: the header: "},
      {"item header not JSON", with("{}\n{type:event}\n{}\n"), "invalid envelope: item 1 header: "},
      {"item without type", with("{}\n{\"length\":2}\n{}\n"), "invalid envelope: item 1 has no text \"type\""},
      {"second item without type", with("{}\n{\"type\":\"event\"}\n{}\n{\"type\":3}\n{}\n"),
       "invalid envelope: item 2 has no text \"type\""},
      {"length past the end", with("{}\n{\"type\":\"attachment\",\"length\":50}\nabc\n"),
       "invalid envelope: item 1 is shorter than its \"length\""},
      {"length not a count", with("{}\n{\"type\":\"attachment\",\"length\":-1}\nabc\n"),
       "invalid envelope: item 1 has a \"length\" that is not a byte count"},
      {"empty line between items", with("{}\n{\"type\":\"event\"}\n{}\n\n{\"type\":\"event\"}\n{}\n"),
       "invalid envelope: an empty item header line"},
      {"event payload not JSON", with("{}\n{\"type\":\"event\"}\nhello\n"), "invalid envelope: item 1 event: "},
      {"event payload an array", with("{}\n{\"type\":\"event\"}\n[]\n"),
       "invalid envelope: item 1 event is not a JSON object"},
      {"neither text nor bytes", R"({"envelope":{"0":123}})",
       "invalid args `envelope` for command `envelope`: expected a text or an array of bytes"},
      {"byte out of range", R"({"envelope":[123,256]})",
       "invalid args `envelope` for command `envelope`: expected a text or an array of bytes"},
      {"missing envelope", "{}", "invalid args `envelope` for command `envelope`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("envelope", c.args);
    ASSERT_FALSE(a.ok()) << a.text();
    // The error arrives as a JSON string, so it is decoded before comparing; otherwise the quotes
    // around words like "type" would still be escaped. Any other answer is compared as it stands.
    auto text = json::parse(a.text());
    const std::string message = text && text->is_string() ? text->string_unchecked() : a.text();
    EXPECT_TRUE(message.starts_with(c.error)) << message;
  }
  // Read once after all the cases, so a single envelope let through by any of them fails the test.
  const json::Value envelopes = reports();
  ASSERT_TRUE(envelopes.is_array());
  EXPECT_EQ(array_length(envelopes), 0u) << json::to_string(envelopes);
}

TEST_F(ErrorReportingPluginTest, PageBreadcrumbsRideOnTheNextNativeEventNewestHundredKept) {
  // Sends crumbs 0 to 104, five more than the hundred kept, so 0 to 4 drop out: index 0 must be
  // crumb 5 and index 99 crumb 104. Only the last one carries its own timestamp.
  for (int i = 0; i < 105; ++i) {
    const std::string crumb = R"({"category":"ui","message":"crumb )" + std::to_string(i) + "\"" +
                              (i == 104 ? R"(,"timestamp":1714557600.5)" : "") + "}";
    ASSERT_EQ(call("breadcrumb", R"({"breadcrumb":)" + crumb + "}"), Answer::null()) << i;
  }
  // The refused breadcrumb must not take a place in the list; if it did, crumb 5 would be pushed
  // out and the first message below would differ.
  EXPECT_EQ(call("breadcrumb", R"({"breadcrumb":"text"})"),
            Answer::error("invalid args `breadcrumb` for command `breadcrumb`: invalid type: string \"text\", "
                          "expected an object"));
  client->capture_error("native failure 1234567");

  const json::Value envelopes = reports();
  // One envelope in all: breadcrumbs send nothing by themselves and travel with the captured
  // error.
  ASSERT_EQ(array_length(envelopes), 1u) << json::to_string(envelopes);
  const json::Value& event = envelopes[0]["items"][0]["payload"];
  EXPECT_EQ(event["message"]["formatted"], json::Value("native failure *"));
  const json::Array* crumbs = event["breadcrumbs"]["values"].as_array();
  ASSERT_NE(crumbs, nullptr) << json::to_string(event);
  ASSERT_EQ(crumbs->size(), kMaxBreadcrumbs);
  EXPECT_EQ((*crumbs)[0]["message"], json::Value("crumb 5"));
  EXPECT_EQ((*crumbs)[99]["message"], json::Value("crumb 104"));
  EXPECT_EQ((*crumbs)[99]["timestamp"], json::Value(1714557600.5));
  // Crumb 5 came without a timestamp, so the number found here was added on the native side.
  EXPECT_TRUE((*crumbs)[0]["timestamp"].is_double()) << json::to_string((*crumbs)[0]);
  EXPECT_EQ((*crumbs)[0]["category"], json::Value("ui"));
}

// Calls the rewriting step directly, with no plugin or service, so the output can be compared byte
// for byte, key order included.
TEST(PreparePageEnvelope, UpdatesEventLengthsAndPassesOtherItemsByteForByte) {
  auto dsn = parse_dsn("https://" + std::string(kKey) + "@127.0.0.1:9/3");
  ASSERT_TRUE(dsn.has_value());
  const std::string event = R"({"message":{"formatted":"user 12345678","message":"user %s"}})";
  // The newline inside means that only the item's length can tell where the attachment ends, and
  // its seven digits would show any scrubbing of an item that is not an event.
  const std::string attachment = "raw\nbytes 1234567";
  // The header already carries the client's DSN, so it must come back unchanged. The input ends
  // without a newline, and the expected output has one.
  const std::string in = "{\"event_id\":\"e1\",\"dsn\":\"" + dsn->text() + "\"}\n{\"type\":\"event\",\"length\":" +
                         std::to_string(event.size()) + "}\n" + event + "\n{\"type\":\"attachment\",\"length\":" +
                         std::to_string(attachment.size()) + ",\"filename\":\"a.txt\"}\n" + attachment;
  auto out = prepare_page_envelope(in, *dsn);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // `user 12345678` shrinks to `user *`, from 13 characters to 6, so the event's length must drop
  // by 7. A stale length would make a reader take bytes of the next item as part of the event.
  const std::string scrubbed = R"({"message":{"formatted":"user *","message":"user %s"}})";
  EXPECT_EQ(*out, "{\"event_id\":\"e1\",\"dsn\":\"" + dsn->text() + "\"}\n{\"type\":\"event\",\"length\":" +
                      std::to_string(scrubbed.size()) + "}\n" + scrubbed + "\n{\"type\":\"attachment\",\"length\":" +
                      std::to_string(attachment.size()) + ",\"filename\":\"a.txt\"}\n" + attachment + "\n");
}

}  // namespace
}  // namespace tolvex::core
