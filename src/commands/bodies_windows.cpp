// The bodies over the toolbar and the interactive-notification windows.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/bodies.h"
#include "core/notification_service.h"
#include "core/toolbar.h"
#include "host/app_host.h"

namespace tolvex::commands {

// The toolbar is looked up in the app's state when the body runs, and its result, error included,
// goes back to the caller unchanged. The raw pointer keeps nothing alive, so the app must outlast
// the coroutine.
runtime::Awaitable<Result<void>> show_toolbar(host::AppHost* app) {
  co_return co_await app->state<core::Toolbar>()->show_toolbar();
}

runtime::Awaitable<Result<void>> hide_toolbar(host::AppHost* app) {
  co_return co_await app->state<core::Toolbar>()->hide_toolbar();
}

runtime::Awaitable<Result<void>> dismiss_toolbar(host::AppHost* app) {
  co_return co_await app->state<core::Toolbar>()->dismiss_toolbar();
}

runtime::Awaitable<Result<void>> set_toolbar_size(host::AppHost* app, WindowSize size) {
  co_return co_await app->state<core::Toolbar>()->set_toolbar_size(size.width, size.height);
}

// The service is held by value, so the coroutine's own reference keeps it alive while the call is
// suspended.
runtime::Awaitable<Result<void>> show_notification(std::shared_ptr<core::NotificationService> service,
                                                   records::InteractiveNotificationPayload payload) {
  co_return co_await service->show_interactive(std::move(payload));
}

// Returns no Result: the outcome of the resize is discarded, so a caller learns that it has
// finished but not whether it succeeded.
runtime::Awaitable<void> resize_notification(std::shared_ptr<core::NotificationService> service, std::string id,
                                             std::uint32_t width, std::uint32_t height) {
  (void)co_await service->resize_interactive(std::move(id), width, height);
}

runtime::Awaitable<Result<void>> dismiss_notification(std::shared_ptr<core::NotificationService> service,
                                                      std::optional<std::string> source) {
  co_return co_await service->dismiss_interactive(std::move(source));
}

}  // namespace tolvex::commands
