// platform/sim: dialogs answered from a script; the requests are recorded.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace tolvex::platform::sim {

// Each call records its options and takes the next scripted answer of its
// kind. Without one, open and save answer "cancelled" (none) and message
// answers its first button's label ("Ok" without buttons).
//
//   dialogs->script_open(std::vector<std::filesystem::path>{"/home/u/Recordings"});
//   dialogs->script_open(std::nullopt);       // the next one is cancelled
//   dialogs->script_open(fail("portal gone"));
class SimDialogs final : public Dialogs {
 public:
  using OpenAnswer = Result<std::optional<std::vector<std::filesystem::path>>>;
  using SaveAnswer = Result<std::optional<std::filesystem::path>>;
  using MessageAnswer = Result<std::string>;

  [[nodiscard]] OpenAnswer open(const OpenDialogOptions& options) override;
  [[nodiscard]] SaveAnswer save(const SaveDialogOptions& options) override;
  [[nodiscard]] MessageAnswer message(const MessageDialogOptions& options) override;

  void script_open(OpenAnswer answer);
  void script_save(SaveAnswer answer);
  void script_message(MessageAnswer answer);

  [[nodiscard]] std::vector<OpenDialogOptions> open_requests() const;
  [[nodiscard]] std::vector<SaveDialogOptions> save_requests() const;
  [[nodiscard]] std::vector<MessageDialogOptions> message_requests() const;

 private:
  mutable std::mutex mutex_;  // guards every member
  std::deque<OpenAnswer> open_answers_;
  std::deque<SaveAnswer> save_answers_;
  std::deque<MessageAnswer> message_answers_;
  std::vector<OpenDialogOptions> open_requests_;
  std::vector<SaveDialogOptions> save_requests_;
  std::vector<MessageDialogOptions> message_requests_;
};

}  // namespace tolvex::platform::sim
