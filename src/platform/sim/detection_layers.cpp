/*
 * Answers the meeting detector's questions from data a test sets beforehand. Microphone sessions
 * follow a script that moves on with each enumeration, while processes and windows stay as last
 * set. Every class guards its state with its own mutex and hands out copies, so a test may change
 * the data from another thread.
 */
#include "platform/sim/detection_layers.h"

#include <utility>

namespace tolvex::platform::sim {

Result<void> SimMicSessions::thread_init() {
  std::lock_guard lock(mutex_);
  // Once set, the failure is returned on every later call.
  if (init_failure_) return fail(*init_failure_);
  return {};
}

// Advances the script, and the snapshot taken stays current for the endpoint_sessions calls that
// follow. With A and then a failure scripted, the calls give A, failure, failure. Failed
// enumerations are counted as well.
Result<std::vector<std::string>> SimMicSessions::capture_endpoints() {
  std::lock_guard lock(mutex_);
  ++enumerations_;
  if (!script_.empty()) {
    current_ = std::move(script_.front());
    script_.pop_front();
  }
  if (!current_) return fail(current_.error());
  std::vector<std::string> ids;
  for (const auto& endpoint : *current_) ids.push_back(endpoint.id);
  return ids;
}

// Never advances the script. It finds no endpoint before the first enumeration or after a failed
// one; a failure scripted for a found endpoint is returned as it is.
Result<std::vector<MicSession>> SimMicSessions::endpoint_sessions(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  if (current_) {
    for (const auto& e : *current_) {
      if (e.id == endpoint) return e.sessions;
    }
  }
  return fail("no such capture endpoint: " + endpoint);
}

void SimMicSessions::push(SimSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(snapshot));
}

void SimMicSessions::fail_thread_init(std::string message) {
  std::lock_guard lock(mutex_);
  init_failure_ = std::move(message);
}

int SimMicSessions::enumerations() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}

std::optional<std::string> SimProcesses::image_path(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = images_.find(pid);
  if (it == images_.end()) return std::nullopt;
  return it->second;
}

std::map<std::uint32_t, std::uint32_t> SimProcesses::parent_map() {
  std::lock_guard lock(mutex_);
  ++parent_walks_;
  return parents_;
}

std::optional<std::string> SimProcesses::file_description(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = descriptions_.find(path);
  if (it == descriptions_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t SimProcesses::own_pid() {
  std::lock_guard lock(mutex_);
  return own_pid_;
}

void SimProcesses::add(std::uint32_t pid, std::string image, std::uint32_t parent) {
  std::lock_guard lock(mutex_);
  images_[pid] = std::move(image);
  // A parent of 0 adds no entry, so a new pid without a known parent is absent from parent_map.
  if (parent != 0) parents_[pid] = parent;
}

// Entries of children that name this pid as their parent stay, as do descriptions, which are keyed
// by path.
void SimProcesses::remove(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  images_.erase(pid);
  parents_.erase(pid);
}

void SimProcesses::set_description(std::string path, std::string description) {
  std::lock_guard lock(mutex_);
  descriptions_[std::move(path)] = std::move(description);
}

int SimProcesses::parent_walks() const {
  std::lock_guard lock(mutex_);
  return parent_walks_;
}

Result<std::vector<TopLevelWindow>> SimTopLevelWindows::top_level_windows() {
  std::lock_guard lock(mutex_);
  return windows_;
}

void SimTopLevelWindows::set(Result<std::vector<TopLevelWindow>> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void SimTopLevelWindows::add(std::uint32_t pid, std::string title) {
  std::lock_guard lock(mutex_);
  // A failure set earlier gives way to an empty list, since there must be a list to insert into.
  if (!windows_) windows_ = std::vector<TopLevelWindow>{};
  // Inserted at the front, which is the top: two adds on a new object list ids 2 and 1.
  windows_->insert(windows_->begin(), TopLevelWindow{.id = next_id_++, .visible = true, .pid = pid,
                                                      .title = std::move(title), .transient = false,
                                                      .type = "_NET_WM_WINDOW_TYPE_NORMAL"});
}

}  // namespace tolvex::platform::sim
