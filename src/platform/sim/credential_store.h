// platform/sim/credential_store: an in-memory credential store for tests, with
// switchable failures and a log of the calls.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failure_switch.h"
#include "platform/credential_store.h"

namespace tolvex::platform::sim {

// Entries in memory. `fail_with` makes every later call fail with the text
// until it is cleared (an empty text). `calls` lists "read S/A", "write S/A", "remove S/A".
// Thread-safe.
//
//   auto store = std::make_shared<sim::SimCredentialStore>();
//   store->fail_with("no Secret Service");
class SimCredentialStore final : public CredentialStore {
 public:
  [[nodiscard]] Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  [[nodiscard]] Result<void> write(std::string_view service, std::string_view account,
                                   std::string_view secret) override;
  [[nodiscard]] Result<void> remove(std::string_view service, std::string_view account) override;

  void fail_with(std::string message) { failure_.fail_with(std::move(message)); }
  void put(std::string service, std::string account, std::string secret);
  [[nodiscard]] std::optional<std::string> get(const std::string& service, const std::string& account) const;
  [[nodiscard]] std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;  // guards entries_ and calls_
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<std::string> calls_;
  FailureSwitch failure_;
};

}  // namespace tolvex::platform::sim
