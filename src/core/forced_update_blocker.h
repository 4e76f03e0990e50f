// core/forced_update_blocker: the count of holds under which the idle
// auto-updater installs no update.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace tolvex::core {

// Counts holds, starting at zero; the idle auto-updater installs nothing
// while the count is above zero. `set_blocking(true)` adds one hold,
// `set_blocking(false)` removes one when there is one and does nothing at
// zero. `hold()` gives a hold that is removed when the returned object goes
// (also when the work it guards fails or is dropped).
//
// Threading: any thread; the count is changed atomically.
//
//   auto held = blocker->hold();     // while a report asset is saved
//   if (blocker->is_blocking()) return;   // the updater waits
class ForcedUpdateBlocker {
 public:
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<ForcedUpdateBlocker> blocker) : blocker_(std::move(blocker)) {}
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        blocker_ = std::move(other.blocker_);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

   private:
    void release() {
      if (auto b = std::exchange(blocker_, nullptr)) b->set_blocking(false);
    }
    std::shared_ptr<ForcedUpdateBlocker> blocker_;
  };

  void set_blocking(bool blocking) noexcept;
  [[nodiscard]] std::uint64_t holds() const noexcept { return holds_.load(); }
  [[nodiscard]] bool is_blocking() const noexcept { return holds() > 0; }

  // Adds one hold, removed with the returned object.
  [[nodiscard]] static Hold hold(const std::shared_ptr<ForcedUpdateBlocker>& blocker) {
    blocker->set_blocking(true);
    return Hold(blocker);
  }

 private:
  std::atomic<std::uint64_t> holds_{0};
};

}  // namespace tolvex::core
