// platform/dialogs: the system's file chooser and message dialogs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// A file-type filter: a name shown to the user and extensions without a dot
// ("png", "wav"); "*" admits every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct OpenDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_path;  // the folder (or file) the chooser starts in
  std::vector<FileFilter> filters;
  bool directory = false;  // choose folders instead of files
  bool multiple = false;   // allow several choices
  friend bool operator==(const OpenDialogOptions&, const OpenDialogOptions&) = default;
};

struct SaveDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_path;  // a proposed file path (its folder and name)
  std::vector<FileFilter> filters;
  friend bool operator==(const SaveDialogOptions&, const SaveDialogOptions&) = default;
};

enum class MessageKind : std::uint8_t { info, warning, error };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::vector<std::string> buttons;  // labels in display order; empty: one "Ok" button
  friend bool operator==(const MessageDialogOptions&, const MessageDialogOptions&) = default;
};

// Owns the modal dialogs the pages ask for. Every call blocks until the user
// has answered (there is no time limit: the user decides), so callers run it
// on the blocking pool.
//
// Threading: any thread; calls may overlap, each shows its own dialog.
//
//   auto chosen = dialogs.open({.title = "Recording folder", .directory = true});
//   if (chosen && *chosen) use(chosen->value().front());   // none: cancelled
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // The chosen paths (one unless `multiple`), or none when cancelled.
  [[nodiscard]] virtual Result<std::optional<std::vector<std::filesystem::path>>> open(
      const OpenDialogOptions& options) = 0;
  // The chosen path, or none when cancelled.
  [[nodiscard]] virtual Result<std::optional<std::filesystem::path>> save(const SaveDialogOptions& options) = 0;
  // The label of the button the user pressed.
  [[nodiscard]] virtual Result<std::string> message(const MessageDialogOptions& options) = 0;
};

}  // namespace tolvex::platform
