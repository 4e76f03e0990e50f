/*
 * Brings the main window forward, answers questions about window state, and handles two kinds of
 * request: quitting and forwarding UI events. The window helpers look the window up by label on
 * each call, so a missing window yields a plain answer instead of an error. Quitting runs as a
 * spawned task that awaits the recording state before it decides between asking the UI and
 * exiting. Forwarding parses the payload, shows the main window, and then sends the event if its
 * name and data pass the checks.
 */
#include "desktop/main_window.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/recording_service.h"
#include "host/app_host.h"
#include "host/events.h"
#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"
#include "records/capture_state.h"

namespace tolvex::desktop {

// True says that the window existed when asked, not that it was shown: the posted task looks it up
// again. The task holds `windows` by reference, so that object must outlive it.
bool show_main_window_async(host::Windows& windows, host::MainThread& main_thread) {
  if (!windows.get(kMainLabel)) return false;
  (void)main_thread.post([&windows] { show_main_window(windows); });
  return true;
}

void show_main_window(host::Windows& windows) {
  auto main = windows.get(kMainLabel);
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
  if (auto minimized = main->is_minimized(); minimized && *minimized) (void)main->unminimize();
}

void focus_main_window(host::Windows& windows) {
  auto main = windows.get(kMainLabel);
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

bool is_main_window_hidden(host::Windows& windows) {
  auto main = windows.get(kMainLabel);
  if (!main) return true;
  // A minimised state that cannot be read decides nothing here; the visibility test below does.
  if (auto minimized = main->is_minimized(); minimized && *minimized) return true;
  auto visible = main->is_visible();
  return !visible || !*visible;
}

bool is_main_window_focused(host::Windows& windows) {
  auto main = windows.get(kMainLabel);
  if (!main) return false;
  auto visible = main->is_visible();
  // An unreadable visibility counts as not visible, which agrees with is_main_window_hidden.
  if (!visible || !*visible) return false;
  if (auto minimized = main->is_minimized(); minimized && *minimized) return false;
  auto focused = main->is_focused();
  return focused && *focused;
}

bool is_any_app_window_visible(host::Windows& windows) {
  for (std::string_view label : {kMainLabel, kToolbarLabel, kNotificationLabel}) {
    auto window = windows.get(label);
    if (!window) continue;
    // A window whose state cannot be read counts as visible.
    auto visible = window->is_visible_and_not_minimized();
    if (!visible || *visible) return true;
  }
  return false;
}

namespace {

// Stopped still counts as unsaved, so a quit right after the stop also goes to the UI.
bool is_unsaved(const records::CaptureState& state) {
  return std::holds_alternative<records::CaptureState::Recording>(state.value) ||
         std::holds_alternative<records::CaptureState::Stopping>(state.value) ||
         std::holds_alternative<records::CaptureState::Stopped>(state.value);
}

// The coroutine owns its shared_ptr by value, which keeps the service alive across the await;
// `app` is a reference and must outlive the task.
runtime::Awaitable<void> quit_task(host::AppHost& app, std::shared_ptr<core::RecordingService> recording) {
  if (recording) {
    auto state = co_await recording->get_state();
    if (is_unsaved(state)) {
      focus_main_window(app.windows());
      (void)app.events().emit(kTryQuitWhileRecordingEvent, json::Value());
      co_return;
    }
  }
  app.exit(0);
}

// The events the web UI may forward into `main`.
constexpr std::array<std::string_view, 6> kForwarded{
    "navigate-to-home",   "external-start-recording",     "focus-main",
    "open-desktop-page",  "open-desktop-settings-modal",  "request-stop-prior-recording-confirm",
};

// A page route of the program's own: one leading "/", never "//".
bool is_own_route(const json::Value& data) {
  const auto* object = data.as_object();
  if (object == nullptr) return false;
  const auto* route = object->find("pageRoute");
  if (route == nullptr || route->as_string() == nullptr) return false;
  const std::string& r = *route->as_string();
  // "/reports/1" passes, "reports/1" fails, and "//host/x" fails because a browser would read it
  // as an address on another host.
  return r.starts_with("/") && !r.starts_with("//");
}

}  // namespace

void try_quit_while_recording(host::AppHost& app, std::shared_ptr<core::RecordingService> recording) {
  (void)app.runtime().spawn(quit_task(app, std::move(recording)));
}

void open_main_window_and_emit_event(host::Windows& windows, host::Events& events, const host::Event& event) {
  constexpr std::string_view tag = "app";
  log::info(kMainWindowTarget, "open_main_window_and_emit_event: {}", event.id);
  auto value = json::parse(event.payload);
  const json::Object* object = value ? value->as_object() : nullptr;
  const json::Value* name = object != nullptr ? object->find("event") : nullptr;
  if (!value || object == nullptr || name == nullptr || name->as_string() == nullptr || !object->contains("data")) {
    // The reasons are tested in the order of the condition above, so the first broken rule is
    // named. A `data` of null passes, since just its presence is tested.
    const std::string why = !value ? value.error().message()
                            : object == nullptr ? std::string("expected an object")
                            : name == nullptr || name->as_string() == nullptr ? std::string("missing field `event`")
                                                                              : std::string("missing field `data`");
    log::warn(kMainWindowTarget, "[{}] failed to parse ProxyPayload from open_main_window_and_emit_event: {} | raw={}",
              tag, why, event.payload);
    return;
  }
  if (auto main = windows.get(kMainLabel)) {
    (void)main->show();
    (void)main->set_focus();
    // A window the shell can no longer reach is left minimised.
    if (auto minimized = main->is_minimized(); minimized && *minimized) (void)main->unminimize();
  }
  const std::string& forwarded = *name->as_string();
  const json::Value& data = *object->find("data");
  Result<void> sent = fail("event may not be forwarded");
  // A refused event has still brought the window forward, because showing it comes before this
  // check.
  if (std::ranges::find(kForwarded, forwarded) == kForwarded.end()) {
    sent = fail("event may not be forwarded");
  } else if (forwarded == "open-desktop-page" && !is_own_route(data)) {
    sent = fail("pageRoute must be a path of the app");
  } else {
    sent = events.emit_to(kMainLabel, forwarded, data);
  }
  if (!sent) {
    log::warn(kMainWindowTarget, "[{}] failed forwarding proxied event '{}' to main: {}", tag, forwarded,
              sent.error().message());
  }
}

}  // namespace tolvex::desktop
