// platform/sim: a power layer in memory for tests: counts the requests it
// holds, can refuse them as a machine without a bus would, and delivers the
// suspend and resume notices a test injects.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/power.h"

namespace tolvex::platform::sim {

// Threading: any thread. `inject_sleep` calls every handler on the calling
// thread, in subscription order, and returns when they have returned.
//
//   auto power = std::make_shared<sim::SimPower>();
//   power->refuse_with("no bus");             // every later request and subscription fails
//   power->inject_sleep(true);                // the system is about to suspend
class SimPower final : public Power {
 public:
  Result<std::unique_ptr<PowerRequest>> request(InhibitKind kind, const std::string& who,
                                                const std::string& why) override;
  Result<std::unique_ptr<SleepSubscription>> subscribe(std::function<void(bool)> handler) override;

  // Requests (and subscriptions) fail with `error` from now on; none: they work.
  void refuse_with(std::optional<std::string> error);
  void inject_sleep(bool going_to_sleep);

  [[nodiscard]] int held(InhibitKind kind) const;
  // Every request taken so far, by kind.
  [[nodiscard]] int taken(InhibitKind kind) const;
  [[nodiscard]] std::size_t subscribers() const;

 private:
  struct Shared {
    mutable std::mutex mutex;  // guards every member below
    std::optional<std::string> refusal;
    int held[2] = {0, 0};
    int taken[2] = {0, 0};
    std::uint64_t next_id = 0;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void(bool)>>>> handlers;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tolvex::platform::sim
