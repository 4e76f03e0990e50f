// The ghost-session clean-up against the local service: which markers are
// deleted, which are kept for the next sign-in, and the deletion's lines.
#include <gtest/gtest.h>

#include "background/sessions.h"
#include "core/app_state.h"
#include "fixture.h"

namespace tolvex::background::testing {
namespace {

// Signs in before each test, because the session service files a pending session under the
// signed-in user. In these tests that user's id is 1001, so a session marked through the service
// shows up as marker("1001").
struct Sessions : BackgroundFixture {
  std::shared_ptr<SessionService> sessions;
  void SetUp() override {
    BackgroundFixture::SetUp();
    sign_in();
    sessions = std::make_shared<SessionService>(app.registry(), api, app_state, reports);
  }
  // Reads the stored value straight from the app state, so a test can also see another user's
  // marker or one that holds no string. Empty means there is no marker.
  std::optional<json::Value> marker(const std::string& user) const {
    return app_state->get_value(std::string(core::kPendingSessionKeyPrefix) + user);
  }
};

TEST_F(Sessions, TheSignedInUsersGhostIsDeletedAndItsMarkerKeptOnlyWhenTheDeletionFailed) {
  ASSERT_TRUE(service().seed_session(json::Object{{"id", json::Value("ghost")}, {"user_id", json::Value("1001")}})
                  .has_value());
  ASSERT_TRUE(app_state->set_value(std::string(core::kPendingSessionKeyPrefix) + "user-2", json::Value("theirs"))
                  .has_value());
  struct Case {
    std::string session;
    std::optional<unsigned> scripted;
    bool kept;
    std::string line;
  };
  // The 404 case logs a failed deletion yet drops its marker, since a session the service doesn't
  // know needs no further try. The 500 case keeps its marker so that a later clean-up can try
  // again.
  for (const auto& c : std::vector<Case>{
           {"ghost", std::nullopt, false, "session deletion succeeded: session_id=ghost"},
           {"gone", std::nullopt, false,
            "session deletion failed: session_id=gone error=request failed: status 404 Not Found"},
           {"busy", 500u, true,
            "session deletion failed: session_id=busy error=request failed: status 500 Internal Server Error"},
       }) {
    SCOPED_TRACE(c.session);
    ASSERT_TRUE(service().clear_scripts().has_value());
    if (c.scripted) {
      ASSERT_TRUE(service().script({.method = "DELETE", .path = "/sessions/*", .replies = {{.status = *c.scripted}}})
                      .has_value());
    }
    sessions->mark_session_pending(c.session);
    run(cleanup_pending_sessions(sessions));
    EXPECT_EQ(log.count("startup: found pending ghost session, deleting: session_id=" + c.session), 1u);
    EXPECT_EQ(log.count(c.line), 1u);
    EXPECT_EQ(marker("1001").has_value(), c.kept);
    // Only the 500 case still has a marker here; it goes after the check above, so no case hands
    // its marker on.
    sessions->clear_pending_session();
  }
  EXPECT_EQ(logged("/sessions/ghost", "DELETE").size(), 1u);
  // The two are the 404 and the 500: a 404 is reported even though its marker is dropped.
  EXPECT_EQ(reports->messages().size(), 2u) << "each failed deletion is reported";
  // Another user's marker waits for that user.
  EXPECT_EQ(marker("user-2"), std::optional<json::Value>(json::Value("theirs")));
  EXPECT_TRUE(logged("/sessions/theirs", "DELETE").empty());
}

TEST_F(Sessions, AMarkerThatHoldsNoStringIsRemovedWithoutARequestAndAnIdStaysOneSegment) {
  const std::string key = std::string(core::kPendingSessionKeyPrefix) + "1001";
  // A number can't serve as a session id, so the clean-up must drop the marker rather than turn 42
  // into text and request its deletion.
  ASSERT_TRUE(app_state->set_value(key, json::Value(42)).has_value());
  run(cleanup_pending_sessions(sessions));
  EXPECT_FALSE(marker("1001").has_value());
  EXPECT_EQ(log.count("attempting session deletion: session_id=42"), 0u);

  // Sent unescaped, this id could resolve to /users/me. Each slash must become %2F, which keeps
  // the whole id inside the one segment after /sessions/.
  sessions->mark_session_pending("../users/me");
  run(cleanup_pending_sessions(sessions));
  auto deletes = logged("/sessions/..%2Fusers%2Fme", "DELETE");
  EXPECT_EQ(deletes.size(), 1u);
}

}  // namespace
}  // namespace tolvex::background::testing
