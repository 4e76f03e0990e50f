/*
 * Reconciles two records that can disagree: the current user's Run value, which the system reads
 * at log-on, and the wish kept in the settings store. AutostartService reads the wish and drives
 * AutostartEntry, which goes through the manager to read, enable and disable the entry, and
 * straight to the registry to correct its quotes. A quoting pass follows each successful enable,
 * because enabling writes the value anew. Change events go out only after the entry, and in
 * apply_default also the store, has been dealt with.
 */
#include "core/autostart.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "core/app_settings.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "host/autostart_plugin.h"
#include "json/record.h"
#include "log/log.h"

namespace tolvex::core {
namespace {

namespace rs = platform::registry_status;

// True while signed in without a loaded profile: the wish is not known yet.
// The user is read once and released before a store is touched.
bool profile_pending(const CurrentUser* current) {
  // Signed out answers false as well, so only the gap between sign-in and the arrival of the
  // profile defers anything.
  return current != nullptr && current->is_authenticated() && !current->current_user();
}

}  // namespace

// Once the key is open, each way out has to close it by hand; a new early return needs its own
// close_key.
void fix_autostart_registry_quoting(platform::Registry& registry, std::string_view app_name) {
  log::info(kSettingsLogTarget, "Ensuring registry entry is quoted for app: '{}'", app_name);
  // Registry names end at the first zero byte, so a name with one inside could address a different
  // value.
  if (app_name.find('\0') != std::string_view::npos) {
    log::warn(kSettingsLogTarget, "Failed to create app name string: {}",
              "the name contains a zero byte");
    return;
  }
  platform::RegistryKey key;
  auto status = registry.open_key(platform::RegistryHive::current_user, platform::registry_detail::kRunKey,
                                  platform::registry_access::query_value | platform::registry_access::set_value, key);
  if (status != rs::success) {
    log::warn(kSettingsLogTarget, "Failed to open Run registry key: {}", status);
    return;
  }
  std::array<std::byte, kAutostartValueBufferBytes> buffer{};
  platform::RegistryValueInfo info;
  status = registry.query_value(key, app_name, platform::RegistryText::ansi, std::span<std::byte>(buffer), info);
  if (status != rs::success) {
    log::warn(kSettingsLogTarget, "Failed to read registry value: {}", status);
    registry.close_key(key);
    return;
  }
  // The reported size is capped at the buffer's, so the view cannot run past the bytes that exist.
  const std::size_t size = std::min<std::size_t>(info.size_bytes, buffer.size());
  std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), size);
  // Registry strings can be stored without a terminator. The text counts only when a zero lies
  // within the bytes read, and whatever follows the first zero is ignored.
  const auto zero = bytes.find('\0');
  if (zero == std::string_view::npos) {
    log::warn(kSettingsLogTarget, "Could not parse registry value as null-terminated string");
    registry.close_key(key);
    return;
  }
  std::string_view text = bytes.substr(0, zero);
  if (!json::is_valid_utf8(text)) {
    log::warn(kSettingsLogTarget, "Could not convert registry value to UTF-8 string");
    registry.close_key(key);
    return;
  }
  log::info(kSettingsLogTarget, "Current registry value: '{}'", text);
  // The first character after leading blanks decides; a closing quote is not looked for.
  const bool quoted = unicode_trim_start(text).starts_with('"');
  // The space before an argument counts too: C:\Tolvex\t.exe --x becomes "C:\Tolvex\t.exe" --x,
  // which starts the same program.
  if (text.find(' ') != std::string_view::npos && !quoted) {
    log::info(kSettingsLogTarget, "Path has spaces but is not quoted, fixing...");
    // For C:\Tolvex App\t.exe --from-autostart the split is at 19: the path is the first 19
    // characters and the tail keeps its leading space, so the format adds none. Without arguments
    // the split is npos, the whole text is the path and the tail stays empty.
    const auto split = text.find(" --");
    std::string_view path = unicode_trim(text.substr(0, split));
    std::string tail = split == std::string_view::npos ? std::string() : std::string(text.substr(split));
    std::string fixed = fmt::format("\"{}\"{}", path, tail);
    log::info(kSettingsLogTarget, "Quoted path: '{}'", fixed);
    status = registry.set_string_value(key, app_name, fixed);
    if (status == rs::success) {
      log::info(kSettingsLogTarget, "\u2713 Successfully fixed registry entry with quotes");
    } else {
      log::error(kSettingsLogTarget, "Failed to write fixed registry value: {}", status);
    }
  } else if (quoted) {
    log::info(kSettingsLogTarget, "Registry entry is already properly quoted");
  } else {
    log::info(kSettingsLogTarget, "Registry entry does not contain spaces, no quotes needed");
  }
  registry.close_key(key);
}

std::string autostart_entry_program(std::string_view entry) {
  // Text that is not UTF-8 skips the trimming and the quote handling: its bytes up to " --" come
  // back as they are.
  if (!json::is_valid_utf8(entry)) return std::string(entry.substr(0, entry.find(" --")));
  std::string_view text = unicode_trim_start(entry);
  if (text.starts_with('"')) {
    text.remove_prefix(1);
    // Inside quotes " --" does not end the path: "C:\A --b\t.exe" --x gives C:\A --b\t.exe. With
    // no closing quote, the rest of the text is taken.
    return std::string(text.substr(0, text.find('"')));
  }
  return std::string(unicode_trim(text.substr(0, text.find(" --"))));
}

void AutostartEntry::repoint(const std::function<bool(const std::filesystem::path&)>& is_stale) const {
  auto stored = manager_->stored_entry();
  if (!stored) {
    log::warn(kSettingsLogTarget, "failed to check the autostart entry: {}", stored.error().message());
    return;
  }
  // A missing entry stays missing, so repointing does not turn autostart on for a user who has it
  // off.
  if (!*stored) return;
  const std::string program = autostart_entry_program(**stored);
  // The path is compared as plain text, and `is_stale` is asked only when it differs from the
  // manager's executable.
  if (program == manager_->executable() || !is_stale(std::filesystem::path(program))) return;
  log::info(kSettingsLogTarget, "Autostart entry names '{}', pointing it at '{}'", program, manager_->executable());
  if (auto r = manager_->enable(); !r) {
    log::warn(kSettingsLogTarget, "failed to enable autostart: {}", r.error().message());
    return;
  }
  fix_quoting();
}

void AutostartEntry::fix_quoting() const { fix_autostart_registry_quoting(*registry_, manager_->app_name()); }

bool AutostartEntry::enabled() const {
  auto enabled = manager_->is_enabled();
  // Since a failed read counts as off, sync tries to enable the entry when the wish is on and does
  // nothing when the wish is off.
  if (enabled) return *enabled;
  const std::string message = fmt::format("failed to read autostart: {}", enabled.error().message());
  log::error(kSettingsLogTarget, "{}", message);
  if (reporter_) reporter_->capture_error(message);
  return false;
}

Result<void> AutostartEntry::switch_to(bool on) const {
  if (on) {
    if (auto r = manager_->enable(); !r) return fail(fmt::format("failed to enable autostart: {}", r.error().message()));
    // The quoting result is only logged, so switching on succeeds even when the quotes could not
    // be written.
    fix_quoting();
  } else if (auto r = manager_->disable(); !r) {
    return fail(fmt::format("failed to disable autostart: {}", r.error().message()));
  }
  return {};
}

Result<void> AutostartService::apply_default() {
  auto& settings = *n_.settings;
  auto store = settings.open_store();
  if (!store) return fail(store.error());
  std::string key = settings.resolve_key(**store);
  {
    // A first look before the registry is touched. A missing settings object counts as empty, and
    // only the boolean true counts as applied.
    json::Value stored = (*store)->get(key).value_or(json::Value(json::Object{}));
    if (stored["autostartDefaultApplied"] == json::Value(true)) return {};
  }

  // The entry is switched before the flag is stored: if enabling fails, the flag stays unset and
  // the next call tries again. It also has to happen outside the update below, since the entry
  // must not be used under a store lock.
  if (!n_.entry->enabled()) {
    if (auto r = n_.entry->switch_to(true); !r) return r;
  }

  // Both carry results out of the callback, so that logging and the event wait until the update
  // has returned. `decoded` starts true because the early return never sets it.
  bool decoded = true;
  bool already_applied = false;
  auto saved = (*store)->update([&](json::Object& entries) {
    json::Object object = settings_object(entries, key);
    // Another start may have applied the default meanwhile.
    if (const json::Value* flag = object.find("autostartDefaultApplied"); flag && *flag == json::Value(true)) {
      already_applied = true;
      return false;
    }
    object.set("autostartDefaultApplied", json::Value(true));
    decoded = set_intended_autostart(object, true);
    entries.set(key, json::Value(std::move(object)));
    return true;
  });
  if (!decoded) warn_undecodable(key);
  if (!saved) return fail(fmt::format("failed to save settings: {}", saved.error().message()));
  // The start that stored the flag emits the event itself, so this one stays silent.
  if (already_applied) return {};
  settings.emit_changed(false);
  return {};
}

Result<void> AutostartService::sync() {
  // Deferring counts as success and schedules nothing; the caller has to call sync again once the
  // profile is there.
  if (profile_pending(n_.user.get())) {
    log::info(kSettingsLogTarget, "Deferring autostart sync until user profile is loaded");
    return {};
  }
  auto& settings = *n_.settings;
  auto store = settings.open_store();
  if (!store) return fail(store.error());
  std::string key = settings.resolve_key(**store);
  // The fallback record of an object that does not decode says "off", which is
  // no wish of the user's: the entry stays as it is.
  auto record = AppSettingsService::decode_record(**store, key);
  if (!record) {
    log::warn(kSettingsLogTarget, "[app_settings] stored settings under {} do not decode; autostart sync skipped: {}",
              key, record.error().message());
    return {};
  }
  const bool intended = record->intended_autostart;

  const bool enabled = n_.entry->enabled();
  if (enabled == intended) return {};
  log::info(kSettingsLogTarget, "Autostart mismatch detected: intended={}, OS={}. Syncing OS to match intended.",
            intended, enabled);
  // The wish is only read here and the entry gives way to it. A failed switch returns before the
  // event, so listeners hear only of a change that took place.
  if (auto r = n_.entry->switch_to(intended); !r) return r;
  settings.emit_changed(false);
  return {};
}

}  // namespace tolvex::core
