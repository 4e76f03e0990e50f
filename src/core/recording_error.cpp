/*
 * Turns a RecordingError into its two texts, one a sentence for display and the other a variant
 * name for logs. Only the two kinds that carry a text read it: the display form appends it as is,
 * the debug form passes it through json::debug_string.
 */
#include "core/recording_error.h"

#include "json/debug.h"

namespace tolvex::core {

std::string RecordingError::display_text() const {
  switch (kind) {
    case Kind::AlreadyRecording:
      return "A recording session is already in progress.";
    case Kind::NotRecording:
      return "No recording is currently in progress.";
    case Kind::NoRecordingToDelete:
      return "No recording to delete.";
    case Kind::NoRecordingToSave:
      return "No recording to save.";
    case Kind::PlatformError:
      return "Platform error: " + text;
    case Kind::InvalidParameters:
      return "Invalid parameters: " + text;
  }
  // Reached only if `kind` holds a value outside the enumerators; each named kind returns above.
  return {};
}

std::string RecordingError::debug_text() const {
  switch (kind) {
    case Kind::AlreadyRecording:
      return "AlreadyRecording";
    case Kind::NotRecording:
      return "NotRecording";
    case Kind::NoRecordingToDelete:
      return "NoRecordingToDelete";
    case Kind::NoRecordingToSave:
      return "NoRecordingToSave";
    case Kind::PlatformError:
      return "PlatformError(" + json::debug_string(text) + ")";
    case Kind::InvalidParameters:
      return "InvalidParameters(" + json::debug_string(text) + ")";
  }
  return {};
}

}  // namespace tolvex::core
