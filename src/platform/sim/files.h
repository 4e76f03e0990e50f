// platform/sim: a file layer over another one that can hold writes and
// records them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tolvex::platform::sim {

// Passes every operation to `disk` (as a rule the real file layer over a
// temporary folder). While writes are held, each `write_atomic` waits on its
// own thread, before anything reaches the disk, until `release_writes`; a test
// sees it waiting through `held_writes`. Every write that went on to the disk
// is recorded, in the order it finished.
//
// Threading: any thread.
//
//   auto files = std::make_shared<sim::SimFiles>(linux_impl::posix_files());
//   files->hold_writes();   // the next store save parks...
//   files->release_writes();  // ...and lands now
class SimFiles final : public Files {
 public:
  struct Write {
    std::filesystem::path path;
    std::string bytes;
    bool ok = false;  // whether the disk layer's write succeeded
  };

  explicit SimFiles(std::shared_ptr<Files> disk);

  [[nodiscard]] Result<std::string> read(const std::filesystem::path& path) override;
  [[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) override;
  [[nodiscard]] Result<bool> exists(const std::filesystem::path& path) override;
  [[nodiscard]] Result<void> create_folders(const std::filesystem::path& folder) override;
  [[nodiscard]] Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  [[nodiscard]] Result<bool> remove(const std::filesystem::path& path) override;
  [[nodiscard]] std::vector<std::filesystem::path> stale_temporaries(const std::filesystem::path& path) override;

  // Writes from now on wait until `release_writes`.
  void hold_writes();
  // Lets every waiting write go on, and stops holding.
  void release_writes();
  // The number of writes waiting now.
  [[nodiscard]] std::size_t held_writes() const;
  // The writes that reached the disk layer, in the order they finished.
  [[nodiscard]] std::vector<Write> writes() const;

 private:
  const std::shared_ptr<Files> disk_;
  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable released_;
  bool holding_ = false;
  std::uint64_t releases_ = 0;  // counts release_writes calls, so a waiter never misses one
  std::size_t held_ = 0;
  std::vector<Write> writes_;
};

}  // namespace tolvex::platform::sim
