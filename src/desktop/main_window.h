// desktop/main_window: the operations on the application's windows that the
// shell shares: bringing `main` forward, the visibility and focus tests, the
// quit that defers to the web UI while a recording is unsaved, and the
// forwarding of UI events into `main`.
#pragma once

#include <memory>
#include <string_view>

namespace tolvex::host {
class AppHost;
class Events;
class MainThread;
class Windows;
struct Event;
}  // namespace tolvex::host

namespace tolvex::core {
class RecordingService;
}

namespace tolvex::desktop {

inline constexpr std::string_view kMainWindowTarget = "tolvex_desktop::windows::main_window";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kToolbarLabel = "toolbar";
inline constexpr std::string_view kNotificationLabel = "notification";
inline constexpr std::string_view kTryQuitWhileRecordingEvent = "external-try-quit-while-recording";
inline constexpr std::string_view kOpenMainWindowEvent = "open_main_window_and_emit_event";

// Hands `show_main_window` to the main thread; false when `main` does not exist.
bool show_main_window_async(host::Windows& windows, host::MainThread& main_thread);
// Main thread: show, focus, and un-minimise when minimised.
void show_main_window(host::Windows& windows);
// Show and focus `main` (no un-minimise); nothing without it.
void focus_main_window(host::Windows& windows);
// True without `main`, when it is minimised, or when it is not (or cannot be
// told to be) visible.
[[nodiscard]] bool is_main_window_hidden(host::Windows& windows);
// False without `main`, when it is not visible or minimised; else its focus.
[[nodiscard]] bool is_main_window_focused(host::Windows& windows);
// `main`, `toolbar`, `notification`: the first that is visible and not
// minimised (a window whose state cannot be read counts as visible).
[[nodiscard]] bool is_any_app_window_visible(host::Windows& windows);

// The quit of the tray and of the web UI. The recording state is awaited in a
// task (never on the calling thread): while a recording is Recording,
// Stopping or Stopped, `main` is brought forward and
// "external-try-quit-while-recording" emitted; otherwise the application
// exits with 0. `recording` may be null (no recording manager: exit).
// Takes the host, whose end it is.
void try_quit_while_recording(host::AppHost& app, std::shared_ptr<core::RecordingService> recording);

// The listener of "open_main_window_and_emit_event": shows `main` and
// forwards the payload's {event, data} to it, for the events the web UI may
// proxy; others are logged and dropped.
void open_main_window_and_emit_event(host::Windows& windows, host::Events& events, const host::Event& event);

}  // namespace tolvex::desktop
