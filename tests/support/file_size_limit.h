// support/file_size_limit: a cap on the size of every file this process
// writes, the way a full disk looks to a writer: a write past it fails with
// "File too large" (EFBIG) instead of raising SIGXFSZ.
//
//   { FileSizeLimit limit(20'000); EXPECT_FALSE(writer.write(samples)); }
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace tolvex::testing {

// Caps the size of every file this process writes at `bytes` for the
// object's life: a write past it fails with "File too large".
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit capped = old_;
    capped.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace tolvex::testing
