/*
 * Describes the socket messages once per type and routes every read and write through the json
 * templates. An envelope contains a turn and a turn contains words, so handling an envelope draws
 * on all three descriptions. Failed reads come back in the Result, while failed writes become an
 * empty text or a default json value.
 */
#include "records/live_transcription.h"

namespace tolvex::records {

json::Record<Word> Word::describe() {
  // Each time key has two spellings: field names the one read, write_as the one written. A word
  // read from "start_time_ms":1200 is written as "startTimeMs":1200.
  return json::record<Word>("Word", {
                                        json::field<&Word::word>("word"),
                                        json::field<&Word::start_time_ms>("start_time_ms").write_as("startTimeMs"),
                                        json::field<&Word::end_time_ms>("end_time_ms").write_as("endTimeMs"),
                                    });
}

json::Record<TranscriptTurn> TranscriptTurn::describe() {
  using T = TranscriptTurn;
  return json::record<T>("TranscriptTurn", {
                                               json::field<&T::id>("id"),
                                               json::field<&T::text>("text"),
                                               json::field<&T::start_time_ms>("start_time_ms").write_as("startTimeMs"),
                                               json::field<&T::end_time_ms>("end_time_ms").write_as("endTimeMs"),
                                               json::field<&T::speaker>("speaker"),
                                               json::field<&T::words>("words").with_default(),
                                           });
}

json::Record<ResponseEnvelope> ResponseEnvelope::describe() {
  using E = ResponseEnvelope;
  // type is a plain string and not an enum, so a message whose type text is new to the program
  // still fits the record.
  return json::record<E>("ResponseEnvelope", {json::field<&E::type>("type"), json::field<&E::data>("data")});
}

json::Record<Body> Body::describe() {
  return json::record<Body>("Body", {json::field<&Body::error_reason>("error_reason")});
}

// Texts and integers only: writing cannot fail.
std::string TranscriptTurn::to_ui_json_text() const { return json::to_text(*this).value_or(""); }
json::Value TranscriptTurn::to_ui_value() const { return json::to_value(*this).value_or(json::Value()); }

Result<ResponseEnvelope> ResponseEnvelope::from_json_text(std::string_view text) {
  return json::from_text<ResponseEnvelope>(text);
}
Result<ResponseEnvelope> ResponseEnvelope::from_value(const json::Value& value) {
  return json::from_value<ResponseEnvelope>(value);
}
// An envelope holding a turn does not read back from this text, because the turn's time keys are
// written in camelCase.
std::string ResponseEnvelope::to_json_text() const { return json::to_text(*this).value_or(""); }

Result<Body> Body::from_json_text(std::string_view text) { return json::from_text<Body>(text); }
Result<Body> Body::from_value(const json::Value& value) { return json::from_value<Body>(value); }
std::string Body::to_json_text() const { return json::to_text(*this).value_or(""); }

Result<std::vector<Word>> read_words(std::string_view text) { return json::from_text<std::vector<Word>>(text); }
Result<Word> read_word(std::string_view text) { return json::from_text<Word>(text); }

}  // namespace tolvex::records
