/*
 * Wraps another file layer and forwards calls to it; write_atomic alone adds behaviour, parking
 * its caller while writes are held and logging the result afterwards. hold_writes raises a flag
 * that later writes check on entry, and release_writes lowers it, advances a counter and wakes the
 * parked threads. One mutex covers that state and the log.
 */
#include "platform/sim/files.h"

#include <utility>

namespace tolvex::platform::sim {

SimFiles::SimFiles(std::shared_ptr<Files> disk) : disk_(std::move(disk)) {}

Result<std::string> SimFiles::read(const std::filesystem::path& path) { return disk_->read(path); }

Result<void> SimFiles::write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  {
    std::unique_lock lock(mutex_);
    if (holding_) {
      // Waits for the counter to move, not for holding_ to drop: entering at 3, a release makes it
      // 4, and this write goes on even if hold_writes is called again before the thread wakes.
      const std::uint64_t seen = releases_;
      ++held_;
      released_.wait(lock, [&] { return releases_ != seen; });
      --held_;
    }
  }
  // Runs without the mutex, so a slow disk write blocks neither held_writes nor release_writes.
  auto written = disk_->write_atomic(path, bytes);
  const std::lock_guard lock(mutex_);
  writes_.push_back(Write{path, std::string(bytes), written.has_value()});
  return written;
}

Result<bool> SimFiles::exists(const std::filesystem::path& path) { return disk_->exists(path); }

Result<void> SimFiles::create_folders(const std::filesystem::path& folder) { return disk_->create_folders(folder); }

Result<void> SimFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return disk_->rename(from, to);
}

Result<bool> SimFiles::remove(const std::filesystem::path& path) { return disk_->remove(path); }

std::vector<std::filesystem::path> SimFiles::stale_temporaries(const std::filesystem::path& path) {
  return disk_->stale_temporaries(path);
}

void SimFiles::hold_writes() {
  const std::lock_guard lock(mutex_);
  holding_ = true;
}

void SimFiles::release_writes() {
  {
    const std::lock_guard lock(mutex_);
    holding_ = false;
    ++releases_;
  }
  released_.notify_all();
}

std::size_t SimFiles::held_writes() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::vector<SimFiles::Write> SimFiles::writes() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace tolvex::platform::sim
