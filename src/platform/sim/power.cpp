/*
 * Counts power requests and keeps sleep handlers in one shared state block. request and subscribe
 * hand out objects whose destruction undoes the registration, and each object co-owns the block,
 * so it can outlive the SimPower that made it. A refusal blocks new objects but leaves existing
 * ones alone.
 */
#include "platform/sim/power.h"

#include <algorithm>
#include <utility>

namespace tolvex::platform::sim {
namespace {

// Idle maps to slot 0 and any other kind to slot 1, matching the two-element held and taken
// arrays.
std::size_t index_of(InhibitKind kind) { return kind == InhibitKind::Idle ? 0 : 1; }

}  // namespace

Result<std::unique_ptr<PowerRequest>> SimPower::request(InhibitKind kind, const std::string&, const std::string&) {
  class Held final : public PowerRequest {
   public:
    Held(std::shared_ptr<Shared> shared, std::size_t index) : shared_(std::move(shared)), index_(index) {}
    ~Held() override {
      std::lock_guard lock(shared_->mutex);
      // Undoes the increment made in request; taken stays as it is, because it counts history.
      --shared_->held[index_];
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::size_t index_;
  };
  std::lock_guard lock(shared_->mutex);
  if (shared_->refusal) return fail(*shared_->refusal);
  const auto index = index_of(kind);
  ++shared_->held[index];
  ++shared_->taken[index];
  return std::make_unique<Held>(shared_, index);
}

Result<std::unique_ptr<SleepSubscription>> SimPower::subscribe(std::function<void(bool)> handler) {
  class Subscribed final : public SleepSubscription {
   public:
    Subscribed(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    ~Subscribed() override {
      std::lock_guard lock(shared_->mutex);
      // Removes by id, since positions in the vector shift when earlier subscriptions end.
      std::erase_if(shared_->handlers, [this](const auto& entry) { return entry.first == id_; });
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_;
  };
  std::lock_guard lock(shared_->mutex);
  if (shared_->refusal) return fail(*shared_->refusal);
  const auto id = ++shared_->next_id;
  // The handler sits behind a shared_ptr so that inject_sleep can keep it alive after its entry is
  // erased.
  shared_->handlers.emplace_back(id, std::make_shared<std::function<void(bool)>>(std::move(handler)));
  return std::make_unique<Subscribed>(shared_, id);
}

void SimPower::refuse_with(std::optional<std::string> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->refusal = std::move(error);
}

void SimPower::inject_sleep(bool going_to_sleep) {
  // Handlers are copied under the lock and called after it is dropped, so a handler may subscribe,
  // unsubscribe or request without deadlocking. One removed during the round is still called from
  // this copy.
  std::vector<std::shared_ptr<std::function<void(bool)>>> handlers;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& entry : shared_->handlers) handlers.push_back(entry.second);
  }
  for (const auto& handler : handlers) (*handler)(going_to_sleep);
}

int SimPower::held(InhibitKind kind) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->held[index_of(kind)];
}

int SimPower::taken(InhibitKind kind) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->taken[index_of(kind)];
}

std::size_t SimPower::subscribers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->handlers.size();
}

}  // namespace tolvex::platform::sim
