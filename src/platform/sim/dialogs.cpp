/*
 * Stands in for the user at open, save and message dialogs. Each call records its options, then
 * takes the oldest scripted answer of its kind, or a fixed default when none is left. The three
 * kinds have separate queues, all under one mutex.
 */
#include "platform/sim/dialogs.h"

namespace tolvex::platform::sim {
namespace {

// Empty means that the queue is used up, not that the scripted answer is empty. Takes no lock
// itself; the callers hold mutex_.
template <class T>
std::optional<T> next(std::deque<T>& answers) {
  if (answers.empty()) return std::nullopt;
  T answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

}  // namespace

SimDialogs::OpenAnswer SimDialogs::open(const OpenDialogOptions& options) {
  std::lock_guard lock(mutex_);
  open_requests_.push_back(options);
  if (auto answer = next(open_answers_)) return std::move(*answer);
  // With nothing scripted, the dialog succeeds without any path.
  return std::optional<std::vector<std::filesystem::path>>();
}

SimDialogs::SaveAnswer SimDialogs::save(const SaveDialogOptions& options) {
  std::lock_guard lock(mutex_);
  save_requests_.push_back(options);
  if (auto answer = next(save_answers_)) return std::move(*answer);
  return std::optional<std::filesystem::path>();
}

SimDialogs::MessageAnswer SimDialogs::message(const MessageDialogOptions& options) {
  std::lock_guard lock(mutex_);
  message_requests_.push_back(options);
  if (auto answer = next(message_answers_)) return std::move(*answer);
  // Unscripted, the first button is pressed: "Delete" for {"Delete", "Keep"}, and "Ok" when no
  // buttons are given.
  return options.buttons.empty() ? std::string("Ok") : options.buttons.front();
}

void SimDialogs::script_open(OpenAnswer answer) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(answer));
}

void SimDialogs::script_save(SaveAnswer answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

void SimDialogs::script_message(MessageAnswer answer) {
  std::lock_guard lock(mutex_);
  message_answers_.push_back(std::move(answer));
}

std::vector<OpenDialogOptions> SimDialogs::open_requests() const {
  std::lock_guard lock(mutex_);
  return open_requests_;
}

std::vector<SaveDialogOptions> SimDialogs::save_requests() const {
  std::lock_guard lock(mutex_);
  return save_requests_;
}

std::vector<MessageDialogOptions> SimDialogs::message_requests() const {
  std::lock_guard lock(mutex_);
  return message_requests_;
}

}  // namespace tolvex::platform::sim
