/*
 * Keeps credentials in a map and records each read, write and remove before consulting the failure
 * switch, so refused calls appear in the log too. The put and get helpers touch the same map under
 * the same mutex, but skip both the log and the switch.
 */
#include "platform/sim/credential_store.h"

namespace tolvex::platform::sim {

namespace {
// Gives for example "read mail/ada"; the secret of a write is not passed in and so stays out of
// the log.
std::string call_text(std::string_view verb, std::string_view service, std::string_view account) {
  return std::string(verb) + " " + std::string(service) + "/" + std::string(account);
}
}  // namespace

Result<std::optional<std::string>> SimCredentialStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call_text("read", service, account));
  if (auto failed = failure_.failure()) return fail(*failed);
  auto it = entries_.find({std::string(service), std::string(account)});
  // A missing entry is a success holding an empty optional, distinct from a failure.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> SimCredentialStore::write(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call_text("write", service, account));
  if (auto failed = failure_.failure()) return fail(*failed);
  // Replaces an existing secret for the same pair.
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Result<void> SimCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call_text("remove", service, account));
  if (auto failed = failure_.failure()) return fail(*failed);
  // Removing an absent entry also succeeds.
  entries_.erase({std::string(service), std::string(account)});
  return {};
}

// Lets a test seed an entry even while the store is set to fail.
void SimCredentialStore::put(std::string service, std::string account, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[{std::move(service), std::move(account)}] = std::move(secret);
}

std::optional<std::string> SimCredentialStore::get(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SimCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace tolvex::platform::sim
