// platform/sim: in-memory single instance for tests. Instances that share a
// hub and a home key behave like processes of one user under one TOLVEX_HOME.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/single_instance.h"

namespace tolvex::platform::sim {

// The "machine": which home key has a primary, and its handler.
class SingleInstanceHub {
 public:
  struct Primary {
    const void* owner = nullptr;
    SingleInstance::Handler handler;
  };
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Primary>> primaries;
};

// A second start's handler call happens synchronously on the caller's thread
// (the sim has no listener thread), outside the hub's lock.
class SimSingleInstance final : public SingleInstance {
 public:
  SimSingleInstance(std::shared_ptr<SingleInstanceHub> hub, std::string home_key);
  ~SimSingleInstance() override;

  [[nodiscard]] Result<AcquireOutcome> acquire(const StartRequest& self, Handler on_second_start) override;
  void release() override;
  [[nodiscard]] bool holds_lock() const override;

 private:
  std::shared_ptr<SingleInstanceHub> hub_;
  std::string home_key_;
  bool primary_ = false;
};

}  // namespace tolvex::platform::sim
