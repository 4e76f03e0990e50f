// records/live_transcription: the messages of the live-transcription socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace tolvex::records {

// One word of a live transcript turn, times in milliseconds. Read with the
// service's snake_case time keys, written with camelCase ones for the web UI.
struct Word {
  std::string word;
  std::int64_t start_time_ms = 0;
  std::int64_t end_time_ms = 0;

  [[nodiscard]] static json::Record<Word> describe();

  friend bool operator==(const Word&, const Word&) = default;
};

// A transcript turn as the live-transcription service sends it (snake_case
// time keys). Written only for the web UI, with camelCase time keys, so the
// written form does not read back ("missing field `start_time_ms`").
struct TranscriptTurn {
  std::string id;
  std::string text;
  std::int64_t start_time_ms = 0;
  std::int64_t end_time_ms = 0;
  std::optional<std::string> speaker;
  std::vector<Word> words;

  [[nodiscard]] static json::Record<TranscriptTurn> describe();

  // {"id","text","startTimeMs","endTimeMs","speaker","words":[{"word","startTimeMs","endTimeMs"}]}
  [[nodiscard]] std::string to_ui_json_text() const;
  [[nodiscard]] json::Value to_ui_value() const;

  friend bool operator==(const TranscriptTurn&, const TranscriptTurn&) = default;
};

// One message of the live-transcription socket.
//   auto env = ResponseEnvelope::from_json_text(message);
//   if (!env) log("[NetworkSink] Failed to parse response: " + env.error().message());
struct ResponseEnvelope {
  std::string type;
  std::optional<TranscriptTurn> data;

  [[nodiscard]] static json::Record<ResponseEnvelope> describe();

  [[nodiscard]] static Result<ResponseEnvelope> from_json_text(std::string_view text);
  [[nodiscard]] static Result<ResponseEnvelope> from_value(const json::Value& value);
  // Never sent; for inspection tools: "type", then the turn in its written form.
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;
};

// The JSON body of a refused socket handshake.
struct Body {
  std::optional<std::string> error_reason;

  [[nodiscard]] static json::Record<Body> describe();

  [[nodiscard]] static Result<Body> from_json_text(std::string_view text);
  [[nodiscard]] static Result<Body> from_value(const json::Value& value);
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const Body&, const Body&) = default;
};

// The words of a turn as a JSON array.
[[nodiscard]] Result<std::vector<Word>> read_words(std::string_view text);
[[nodiscard]] Result<Word> read_word(std::string_view text);

}  // namespace tolvex::records
