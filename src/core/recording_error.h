// core/recording_error: the error every recording operation answers with.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tolvex::core {

// What went wrong in a recording operation. `display_text` is what the web UI
// shows; `debug_text` is the form log lines use: the variant name, and for the
// two variants with a text, the text in double quotes inside parentheses.
//
//   return std::unexpected(RecordingError::platform("device lost"));
//   err.display_text()   // "Platform error: device lost"
//   err.debug_text()     // PlatformError("device lost")
struct RecordingError {
  enum class Kind { AlreadyRecording, NotRecording, NoRecordingToDelete, NoRecordingToSave, PlatformError, InvalidParameters };

  Kind kind = Kind::PlatformError;
  std::string text;  // only for PlatformError and InvalidParameters

  [[nodiscard]] static RecordingError already_recording() { return {Kind::AlreadyRecording, {}}; }
  [[nodiscard]] static RecordingError not_recording() { return {Kind::NotRecording, {}}; }
  [[nodiscard]] static RecordingError no_recording_to_delete() { return {Kind::NoRecordingToDelete, {}}; }
  [[nodiscard]] static RecordingError no_recording_to_save() { return {Kind::NoRecordingToSave, {}}; }
  [[nodiscard]] static RecordingError platform(std::string text) { return {Kind::PlatformError, std::move(text)}; }
  [[nodiscard]] static RecordingError invalid_parameters(std::string text) {
    return {Kind::InvalidParameters, std::move(text)};
  }

  [[nodiscard]] std::string display_text() const;
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const RecordingError&, const RecordingError&) = default;
};

template <class T>
using RecordingResult = std::expected<T, RecordingError>;

}  // namespace tolvex::core
