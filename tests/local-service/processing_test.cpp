// Processing of recordings and failed sessions, on the service object itself
// with the manual clock, so that the processing delay is tested without
// waiting.
#include <gtest/gtest.h>

#include <memory>

#include "json/reader.h"
#include "json/writer.h"
#include "records/recent_reports.h"
#include "runtime/clock.h"
#include "runtime/manual_clock.h"
#include "service.h"

namespace tolvex::local_service {
namespace {

using namespace std::chrono_literals;

// Runs the Service object in-process on a manual clock, so that the tests move time by hand and
// check when sessions and recordings turn from pending to completed. SetUp() installs the clock
// and mints the token that call() puts in the requests; api() goes to the https listener and
// control() posts to the http one. status_of() and polled() read the outcome back through the same
// API. The tests set the processing delay first, then create sessions, then advance the clock.
class ProcessingTest : public ::testing::Test {
 protected:
  // The clock goes in before the first request, so the token is minted in manual time. That
  // request carries an empty bearer, as token_ is still unset.
  void SetUp() override {
    runtime::set_clock(clock_);
    auto tokens = json::parse(call(Listener::http, "POST", "/control/tokens", "{}").body);
    ASSERT_TRUE(tokens);
    token_ = *(*tokens)["access_token"].as_string();
  }
  // Takes the manual clock out again, so that it does not stay installed for tests that run later
  // in this process.
  void TearDown() override { runtime::set_clock(nullptr); }

  Reply call(Listener listener, std::string method, std::string target, std::string body = {}) {
    Request r;
    r.listener = listener;
    r.method = std::move(method);
    r.target = target;
    // "/a?b=1" gives the path "/a" and the query "b=1". Without a question mark find() returns
    // npos, and substr(0, npos) is the whole target.
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    r.body = std::move(body);
    return service_.handle(r);
  }
  Reply api(std::string method, std::string target, std::string body = {}) {
    return call(Listener::https, std::move(method), std::move(target), std::move(body));
  }
  Reply control(std::string target, const json::Value& body) {
    return call(Listener::http, "POST", std::move(target), json::to_string(body));
  }
  std::string status_of(const std::string& session) {
    auto v = json::parse(api("GET", "/sessions/" + session).body);
    const auto* s = v ? (*v)["processing_status"].as_string() : nullptr;
    return s != nullptr ? *s : "<none>";
  }
  // A list that cannot be read fails the test here and comes back empty, so a caller that expects
  // an empty list still does not pass.
  std::vector<std::string> polled(std::string target) {
    auto entries = records::read_recent_reports(api("GET", std::move(target)).body);
    EXPECT_TRUE(entries) << entries.error().message();
    std::vector<std::string> out;
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.session_id + ":" + e.state);
    }
    return out;
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  Service service_;
  std::string token_;
};

TEST_F(ProcessingTest, RecordingCompletesTheDelayAfterItsSessionEndedWhicheverCameFirst) {
  ASSERT_EQ(control("/control/config", json::Object{{"processing_delay_ms", 5000}}).status, 204u);
  ASSERT_EQ(control("/control/sessions", json::Object{{"id", "a"}}).status, 204u);
  ASSERT_EQ(control("/control/sessions", json::Object{{"id", "b"}}).status, 204u);

  // a: recording first, then the end; b: the end first, then the recording.
  ASSERT_EQ(api("POST", "/recordings", R"({"session_id":"a","id":"ra"})").status, 201u);
  EXPECT_EQ(status_of("a"), "pending");
  clock_->advance(10s);
  EXPECT_EQ(status_of("a"), "pending");  // the session has not ended yet
  ASSERT_EQ(api("PATCH", "/sessions/a", R"({"state":"ended"})").status, 200u);
  ASSERT_EQ(api("PATCH", "/sessions/b", R"({"state":"ended"})").status, 200u);
  clock_->advance(2s);
  ASSERT_EQ(api("POST", "/recordings", R"({"session_id":"b","id":"rb"})").status, 201u);

  // Both sessions ended at 10 s and the clock stands at 12 s. With the delay of 5 s, a is due at
  // 15 s; this step stops 1 ms before that.
  clock_->advance(2999ms);
  EXPECT_EQ(status_of("a"), "pending");
  EXPECT_EQ(polled("/sessions/poll/recent?start_after=2000-01-01T00:00:00Z"), std::vector<std::string>{});
  clock_->advance(1ms);
  EXPECT_EQ(status_of("a"), "completed");
  EXPECT_EQ(status_of("b"), "pending");
  auto recording = json::parse(api("GET", "/recordings/ra").body);
  EXPECT_EQ(*(*recording)["processing_status"].as_string(), "completed");
  // completed_at is the moment the delay ran out, not the moment it was seen.
  auto a = json::parse(api("GET", "/sessions/a").body);
  EXPECT_EQ(*(*a)["completed_at"].as_string(), "2024-01-01T00:00:15.000Z");

  // The recording of b came at 12 s, after its end, so its delay runs to 17 s, which is reached
  // here.
  clock_->advance(2s);
  EXPECT_EQ(status_of("b"), "completed");
  // Both sessions ended at the same moment, so it is the completion time that leaves out a (15 s)
  // and keeps b (17 s).
  EXPECT_EQ(polled("/sessions/poll/recent?start_after=2024-01-01T00:00:16Z"), std::vector<std::string>{"b:ended"});
}

TEST_F(ProcessingTest, FailedSessionsUseTheProgramsStateTextsAndStopProcessing) {
  ASSERT_EQ(control("/control/config", json::Object{{"processing_delay_ms", 1000}}).status, 204u);
  for (const char* id : {"c", "e", "x"}) {
    ASSERT_EQ(control("/control/sessions", json::Object{{"id", id}}).status, 204u);
  }
  // x has its recording and its end, so without the failure below the step of 5 s would complete
  // it.
  ASSERT_EQ(api("POST", "/recordings", R"({"session_id":"x","id":"rx"})").status, 201u);
  ASSERT_EQ(api("PATCH", "/sessions/x", R"({"state":"ended"})").status, 200u);

  struct Case {
    const char* session;
    const char* given;
    unsigned status;
  };
  // "errored" is accepted and later listed as "error". The refused "ended" comes after c was
  // cancelled, so the list below also shows that the refusal changed nothing.
  for (const Case& c : {Case{"c", "cancelled", 204}, Case{"e", "errored", 204}, Case{"x", "error", 204},
                        Case{"c", "ended", 400}, Case{"nope", "error", 404}}) {
    SCOPED_TRACE(std::string(c.session) + " " + c.given);
    EXPECT_EQ(control(std::string("/control/sessions/") + c.session + "/fail", json::Object{{"state", c.given}}).status,
              c.status);
  }
  clock_->advance(5s);
  EXPECT_EQ(status_of("x"), "pending");  // a failed session never completes
  EXPECT_EQ(polled("/sessions/poll/own-recent-incomplete?end_after=2000-01-01T00:00:00Z"),
            (std::vector<std::string>{"c:cancelled", "e:error", "x:error"}));
  EXPECT_EQ(polled("/sessions/poll/recent?start_after=2000-01-01T00:00:00Z"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvex::local_service
