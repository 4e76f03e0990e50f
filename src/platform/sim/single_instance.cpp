/*
 * Elects one primary per home key through a map in the shared hub. The first acquire fills the
 * slot; later ones call the stored handler with their request. Release, also run on destruction,
 * empties the slot for the next start.
 */
#include "platform/sim/single_instance.h"

namespace tolvex::platform::sim {

SimSingleInstance::SimSingleInstance(std::shared_ptr<SingleInstanceHub> hub, std::string home_key)
    : hub_(std::move(hub)), home_key_(std::move(home_key)) {}

SimSingleInstance::~SimSingleInstance() { release(); }

Result<AcquireOutcome> SimSingleInstance::acquire(const StartRequest& self, Handler on_second_start) {
  if (primary_) return fail("single instance already acquired");
  std::shared_ptr<SingleInstanceHub::Primary> running;
  {
    std::lock_guard lock(hub_->mutex);
    // Creates an empty slot when the key is new; it is filled under the same lock.
    auto& slot = hub_->primaries[home_key_];
    if (!slot) {
      slot = std::make_shared<SingleInstanceHub::Primary>(SingleInstanceHub::Primary{this, std::move(on_second_start)});
      primary_ = true;
      return AcquireOutcome::primary;
    }
    running = slot;
  }
  // The shared_ptr copy keeps the handler alive if the primary releases meanwhile.
  if (running->handler) running->handler(self);
  return AcquireOutcome::handed_over;
}

void SimSingleInstance::release() {
  if (!primary_) return;
  std::lock_guard lock(hub_->mutex);
  auto found = hub_->primaries.find(home_key_);
  if (found != hub_->primaries.end() && found->second->owner == this) hub_->primaries.erase(found);
  primary_ = false;
}

bool SimSingleInstance::holds_lock() const { return primary_; }

}  // namespace tolvex::platform::sim
