// A feature-gate service for tests: every gate answers one fixed value.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/feature_gates.h"

namespace tolvex::testing {

// Answers `on` for every gate and keeps the names it was asked for, in order.
// Thread-safe.
class FixedFeatureGates final : public core::FeatureGates {
 public:
  explicit FixedFeatureGates(bool on) : on_(on), experiments_on_(on) {}

  bool check_gate(std::string_view gate) override {
    const std::lock_guard lock(mutex_);
    asked_.emplace_back(gate);
    for (const auto& [name, on] : answers_) {
      if (name == gate) return on;
    }
    return on_;
  }
  // From now on `gate` answers `on`, whatever the fixed value.
  void set_gate(std::string gate, bool on) {
    const std::lock_guard lock(mutex_);
    for (auto& [name, answer] : answers_) {
      if (name == gate) {
        answer = on;
        return;
      }
    }
    answers_.emplace_back(std::move(gate), on);
  }
  // Every experiment answers `on` too (until `set_experiments`); the names
  // are kept apart from the gates.
  bool is_in_experiment(std::string_view experiment) override {
    const std::lock_guard lock(mutex_);
    experiments_.emplace_back(experiment);
    return experiments_on_;
  }
  // From now on every experiment answers `on`; the listeners are told, as
  // after a fetch.
  void set_experiments(bool on) {
    std::vector<std::function<void()>> listeners;
    {
      const std::lock_guard lock(mutex_);
      experiments_on_ = on;
      listeners = listeners_;
    }
    for (const auto& listener : listeners) listener();
  }
  void on_values_changed(std::function<void()> listener) override {
    const std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }
  void log_experiment_exposure(std::string_view experiment) override {
    const std::lock_guard lock(mutex_);
    exposures_.emplace_back(experiment);
  }
  [[nodiscard]] std::vector<std::string> experiments() const {
    const std::lock_guard lock(mutex_);
    return experiments_;
  }
  [[nodiscard]] std::vector<std::string> exposures() const {
    const std::lock_guard lock(mutex_);
    return exposures_;
  }
  // Answers at once (the user is taken as known); the name is kept.
  runtime::Awaitable<void> resolve_user(std::string name) override {
    const std::lock_guard lock(mutex_);
    resolved_.push_back(std::move(name));
    co_return;
  }
  [[nodiscard]] std::vector<std::string> resolved() const {
    const std::lock_guard lock(mutex_);
    return resolved_;
  }
  [[nodiscard]] std::vector<std::string> asked() const {
    const std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  const bool on_;
  mutable std::mutex mutex_;  // guards every member below
  bool experiments_on_;
  std::vector<std::function<void()>> listeners_;
  std::vector<std::pair<std::string, bool>> answers_;
  std::vector<std::string> asked_;
  std::vector<std::string> experiments_;
  std::vector<std::string> exposures_;
  std::vector<std::string> resolved_;
};

}  // namespace tolvex::testing
