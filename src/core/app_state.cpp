/*
 * Persists small pieces of desktop state as key-value entries in one store file. The accessors
 * open the store through the shared Stores on each call, and the free functions build on them to
 * keep a pending session id per user and one-shot update flags. Those functions return no error: a
 * failed write is logged and the program carries on.
 */
#include "core/app_state.h"

#include "core/current_user.h"
#include "host/service_registry.h"
#include "log/log.h"

namespace tolvex::core {

std::shared_ptr<PersistedDesktopAppState> PersistedDesktopAppState::init(std::shared_ptr<host::Stores> stores) {
  auto state = std::make_shared<PersistedDesktopAppState>(std::move(stores));
  auto store = state->open();
  if (!store) {
    // A store that fails to open is only logged, and the state is returned all the same; later
    // calls try to open it again.
    log::warn(kAppStateLogTarget, "app_state store init: {}", store.error().message());
  } else if ((*store)->size() == 0) {
    (void)(*store)->save();
  }
  return state;
}

Result<std::shared_ptr<host::Store>> PersistedDesktopAppState::open() const { return stores_->open(kAppStateFile); }

std::optional<json::Value> PersistedDesktopAppState::get_value(std::string_view key) const {
  auto store = open();
  // A store that cannot be opened reads the same as an absent key.
  if (!store) return std::nullopt;
  return (*store)->get(key);
}

Result<void> PersistedDesktopAppState::set_value(std::string_view key, json::Value value) {
  auto store = open();
  if (!store) return fail(store.error());
  return (*store)->update([&](json::Object& entries) { entries.set(std::string(key), std::move(value)); });
}

Result<void> PersistedDesktopAppState::remove_value(std::string_view key) {
  auto store = open();
  if (!store) return fail(store.error());
  return (*store)->update([&](json::Object& entries) { entries.erase(key); });
}

// Empty both when no user service is registered and when that service knows no user, so callers
// cannot tell the two apart.
std::optional<std::string> pending_session_key(const host::Registry& registry) {
  auto current = registry.try_state<CurrentUser>();
  if (!current) return std::nullopt;
  auto user = current->current_user();
  if (!user) return std::nullopt;
  return std::string(kPendingSessionKeyPrefix) + user->id;
}

void mark_session_pending(const host::Registry& registry, std::string_view session_id) {
  auto key = pending_session_key(registry);
  if (!key) {
    log::warn(kSessionsLogTarget, "mark_session_pending: no authenticated user, skipping");
    return;
  }
  // A missing state service is skipped without a log line, unlike a missing user.
  if (auto state = registry.try_state<PersistedDesktopAppState>()) {
    if (auto r = state->set_value(*key, json::Value(session_id)); !r) {
      log::warn(kSessionsLogTarget, "failed to persist pending session id: {}", r.error().message());
    }
  }
}

void clear_pending_session(const host::Registry& registry) {
  auto key = pending_session_key(registry);
  if (!key) return;
  if (auto state = registry.try_state<PersistedDesktopAppState>()) {
    if (auto r = state->remove_value(*key); !r) {
      log::warn(kSessionsLogTarget, "failed to clear pending session id: {}", r.error().message());
    }
  }
}

bool take_update_flag(PersistedDesktopAppState& state, std::string_view key) {
  auto value = state.get_value(key);
  // Only a stored boolean true counts; an absent key, false or the text "true" gives false and
  // writes nothing.
  if (!value || value->as_bool() != std::optional<bool>(true)) return false;
  if (auto r = state.set_value(key, json::Value(false)); !r) {
    log::warn(kUpdaterLogTarget, "failed to set flag '{}' to {}: {}", key, "false", r.error().message());
  }
  // Stays true when the reset could not be saved, since the flag was set when read.
  return true;
}

bool take_forced_update_restore_pending(PersistedDesktopAppState& state) {
  return take_update_flag(state, kForcedUpdateRestorePendingKey);
}

}  // namespace tolvex::core
