/*
 * Checks the messages of a live transcription: envelopes with a type and optional turn data, and
 * the handshake body. Turns are read with snake_case keys but written with camelCase keys for the
 * web UI, so reading and writing are not inverses here. The failure table also pins where in the
 * text an error is reported.
 */
#include "records/live_transcription.h"

#include <gtest/gtest.h>

#include <string>

#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

TEST(LiveTranscriptionTest, Envelopes) {
  auto end = ResponseEnvelope::from_json_text(R"({"type":"end"})");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, "end");
  EXPECT_FALSE(end->data);

  // Neither `speaker` nor `words` is given: the turn still reads, and the UI form shows them as
  // null and an empty list. Times are signed, and an end before the start is accepted.
  auto turn = ResponseEnvelope::from_json_text(
      R"({"type":"turn","data":{"id":"t","text":"hi there","start_time_ms":1200,"end_time_ms":-5}})");
  ASSERT_TRUE(turn) << turn.error().message();
  ASSERT_TRUE(turn->data);
  EXPECT_TRUE(turn->data->words.empty());
  EXPECT_EQ(turn->data->end_time_ms, -5);
  EXPECT_EQ(turn->data->to_ui_json_text(),
            R"({"id":"t","text":"hi there","startTimeMs":1200,"endTimeMs":-5,"speaker":null,"words":[]})");

  // The word's `confidence` is accepted on reading but does not reach the UI form.
  auto words = ResponseEnvelope::from_json_text(
      R"({"type":"turn_fragment","data":{"id":"t","text":"a","start_time_ms":1,"end_time_ms":2,"speaker":"Ann",)"
      R"("words":[{"word":"a","start_time_ms":1,"end_time_ms":2,"confidence":0.9}]}})");
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(words->data->to_ui_json_text(),
            R"({"id":"t","text":"a","startTimeMs":1,"endTimeMs":2,"speaker":"Ann",)"
            R"("words":[{"word":"a","startTimeMs":1,"endTimeMs":2}]})");
  // The turn is written only in the web UI's form, which the reader refuses.
  auto back = ResponseEnvelope::from_json_text(words->to_json_text());
  ASSERT_FALSE(back);
  // `rfind` from position 0 tests for a prefix. The column is left open because it depends on the
  // length of the written text.
  EXPECT_EQ(back.error().message().rfind("missing field `start_time_ms` at line 1 column ", 0), 0u)
      << back.error().message();
}

TEST(LiveTranscriptionTest, EnvelopeFailures) {
  struct Case {
    const char* in;
    const char* message;
  };
  // A bad value is reported at its last character, a missing member at the brace closing its
  // object. In the second row column 70 is the brace ending `data`; the outer one is at 71. An
  // absent `words` is fine, but null is not.
  const Case cases[] = {
      {R"({"type":"turn","data":{"id":"t","text":"a","start_time_ms":1,"end_time_ms":2,"words":null}})",
       "invalid type: null, expected a sequence at line 1 column 89"},
      {R"({"type":"turn_fragment","data":{"id":"t","text":"a","start_time_ms":1}})",
       "missing field `end_time_ms` at line 1 column 70"},
      {R"({"type":"turn","data":{"id":"t","text":"a","start_time_ms":1.5,"end_time_ms":2}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 62"},
      {R"({"data":null})", "missing field `type` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(fails_with(ResponseEnvelope::from_json_text(c.in), c.message));
  }
}

TEST(LiveTranscriptionTest, HandshakeBody) {
  EXPECT_EQ(Body::from_json_text(R"({"error_reason":"session_finalized"})").value().error_reason, "session_finalized");
  EXPECT_FALSE(Body::from_json_text("{}").value().error_reason);
  // An absent reason is written as an explicit null, so the output has a member the input lacked.
  EXPECT_EQ(Body::from_json_text("{}").value().to_json_text(), R"({"error_reason":null})");
}

}  // namespace
}  // namespace tolvex::records
