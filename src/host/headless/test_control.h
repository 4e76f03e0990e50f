// host/headless/test_control: drives a running instance from a test, without
// any display. Development tier only: the entry creates it only when the tier
// is development and TOLVEX_TEST_CONTROL names the socket.
//
// Protocol: JSON lines on a Unix socket (mode 0600). Each request line gets one
// answer line, {"ok":true,"value":V} or {"ok":false,"error":V}; a raw-bytes
// answer of a command is {"ok":true,"bytes":[...]}. Requests:
//   {"op":"invoke","window":L,"cmd":N,"args":{...}}  the command's answer, checked as a
//        call of that window's own page (the command allow-list applies)
//   {"op":"show_notification","payload":P}            the program's own show_notification
//        with that payload, run as the native side does (no page may send it)
//   {"op":"emit","event":E,"payload":P}               emits to every listener
//   {"op":"subscribe","event":E}                      value: the listener id;
//        from then on each event is a line {"event":E,"payload":P}
//   {"op":"windows"}                                  value: [{"label", "visible", "minimized",
//        "focused", "width", "height", "x", "y", and "min_width", "min_height" when set}]
//   {"op":"plugins"}                                  value: ["sentry", "mixpanel", ...] in set-up order
//   {"op":"exit","code":C}                            answered, then the app exits with C
//   {"op":"tray"}                                     value: the in-memory tray's icon, null when
//        there is none: {"id", "tooltip", "builds", "menu_on_left_click",
//        "picture": {"width", "height", "hash"}, "menu": [{"id", "label", "enabled"} or
//        {"separator": true}, ...]}; "hash" is the FNV-1a 64 of the RGBA bytes in hex
//   {"op":"tray","click":I}                           the user picks menu item I; answered
//        once the menu hook has returned
//   {"op":"tray","point":"left"|"right"|"middle"}     a click of that button on the icon
//        (with "double": true a double click)
//   {"op":"advance","ms":M}                           moves the manual clock (and fires
//        due timers in order); an error without TOLVEX_CLOCK=manual
//   {"op":"dialog","open":[P,...]|null} or {"op":"dialog","error":T}
//        the simulated dialogs' next file chooser answers those paths, is
//        cancelled or fails with T; value: the choosers shown so far,
//        [{"title","directory","multiple"}]; an error without simulated dialogs
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.h"
#include "host/app_host.h"
#include "host/in_memory_tray.h"
#include "json/json.h"
#include "runtime/manual_clock.h"

namespace tolvex::host {

struct TestControlOptions {
  std::filesystem::path socket_path;
  // The process's manual clock when TOLVEX_CLOCK=manual; null otherwise.
  std::shared_ptr<runtime::ManualClock> clock;
  // The in-memory tray the "tray" op reads and clicks; null: the op fails
  // with "no in-memory tray". Outlives the test control.
  InMemoryTray* tray = nullptr;
  // Carries out the "dialog" op; empty: the op fails.
  std::function<Result<json::Value>(const json::Value& request)> dialog;
  // The program's own commands without any window's grants, for the
  // "show_notification" op (run on the main thread); empty: the op fails.
  InvokeHandler native_commands;
};

// The test-control server. It runs on a thread of its own; commands and
// window queries are carried out on the app's main thread.
//
// Threading: construct, `start` and destroy on one thread; `app` outlives it.
//
//   TestControl control(app, {.socket_path = path, .clock = manual_clock});
//   if (auto r = control.start(); !r) log::error(...);
//   return app.run();
class TestControl {
 public:
  TestControl(AppHost& app, TestControlOptions options);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  // Binds the socket (replacing a stale socket at the path; anything else at
  // the path fails the start and stays), restricts it to the user and starts
  // serving.
  [[nodiscard]] Result<void> start();
  // Stops serving and removes the socket; idempotent.
  void stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::host
