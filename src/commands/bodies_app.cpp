// The bodies over the app, analytics, error reporting, crash detection, the
// forced-update blocker and the device id.
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/utf.h"
#include "commands/bodies.h"
#include "core/analytics.h"
#include "core/analytics_opt_in.h"
#include "core/crash_detection.h"
#include "core/error_reporter.h"
#include "core/forced_update_blocker.h"
#include "host/app_host.h"
#include "platform/registry_api.h"

namespace tolvex::commands {
namespace {

// The status is printed as a plain decimal number, so a status of 5 reads "WIN32_ERROR(5)".
std::string win32_error(platform::RegistryStatus status) { return "WIN32_ERROR(" + std::to_string(status) + ")"; }

}  // namespace

// ---- The app ------------------------------------------------------------------

runtime::Awaitable<void> cmd_force_quit(std::shared_ptr<recording::RecordingManager> /*manager*/, host::AppHost* app) {
  // The manager is ignored: a running recording is neither stopped nor saved before the exit.
  // cmd_try_quit_while_recording is the path that does both.
  app->exit(0);
  co_return;
}

// ---- Analytics, error reporting, crash, forced-update blocker -------------------

void cmd_set_mixpanel_enabled(host::AppHost* app, bool enabled) { app->state<core::AnalyticsOptIn>()->set_enabled(enabled); }

runtime::Awaitable<bool> cmd_is_mixpanel_enabled(host::AppHost* app) {
  // The state is dereferenced without a check, so AnalyticsOptIn must be registered with the app
  // before this runs.
  co_return app->state<core::AnalyticsOptIn>()->is_enabled();
}

void cmd_track_mixpanel_event(std::shared_ptr<core::Analytics> analytics, std::string event,
                              std::optional<json::Value> properties) {
  analytics->track(event, std::move(properties));
}

void set_sentry_user(host::AppHost* app, std::optional<std::string> user_id) {
  // Without a registered reporter the call does nothing. An empty user_id is still passed on to a
  // reporter that exists.
  if (auto reporter = app->try_state<core::ErrorReporter>()) reporter->set_user(std::move(user_id));
}

bool cmd_check_crash_detected(std::shared_ptr<core::CrashDetection> detector) { return detector->take_crash_detected(); }

void cmd_set_forced_update_blocker(bool blocking, std::shared_ptr<core::ForcedUpdateBlocker> blocker) {
  blocker->set_blocking(blocking);
}

// ---- Device id ------------------------------------------------------------------

Result<std::string> get_device_id(std::shared_ptr<platform::Registry> registry) {
  using namespace platform;
  RegistryKey key;
  auto status = registry->open_key(RegistryHive::local_machine, registry_detail::kCryptographyKey,
                                   registry_access::read, key);
  if (status != registry_status::success) return fail("Failed to open registry key: " + win32_error(status));
  RegistryValueInfo info;
  // With no buffer this query only fills info, which supplies the type check and the buffer size
  // for the second query. Once the key is open, each way out has to close it.
  status = registry->query_value(key, registry_detail::kMachineGuid, RegistryText::wide, std::nullopt, info);
  if (status != registry_status::success) {
    (void)registry->close_key(key);
    return fail("Failed to query registry value size: " + win32_error(status));
  }
  if (info.type != registry_type::sz) {
    (void)registry->close_key(key);
    return fail("MachineGuid is not a string value");
  }
  // The size is in bytes and the text in two-byte units: 74 bytes give 37 units, enough for 36
  // characters and a terminator.
  std::vector<char16_t> units(info.size_bytes / 2, u'\0');
  std::span<std::byte> buffer(reinterpret_cast<std::byte*>(units.data()), units.size() * sizeof(char16_t));
  // The status is checked only after the key is closed, so success and failure share one close.
  status = registry->query_value(key, registry_detail::kMachineGuid, RegistryText::wide, buffer, info);
  (void)registry->close_key(key);
  if (status != registry_status::success) return fail("Failed to read registry value: " + win32_error(status));
  // A stored string may or may not carry its terminator. The text ends at the first zero unit, or
  // at the end of the buffer if there is none; an empty value leaves end at 0.
  std::size_t end = 0;
  while (end < units.size() && units[end] != u'\0') ++end;
  auto text = utf8_of_utf16(std::span<const char16_t>(units.data(), end));
  if (!text) return fail("Failed to convert MachineGuid to string: " + text.error().message());
  return text;
}

}  // namespace tolvex::commands
