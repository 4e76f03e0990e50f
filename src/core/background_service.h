// core/background_service: the interface of the periodic background services
// and the one interval loop every such service runs.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/executor.h"

namespace tolvex::core {

inline constexpr std::string_view kBackgroundServicesLogTarget = "tolvex_desktop::services::background_services";

// A background service: periodic work of the full instance, started by its
// group (always-run, or sign-in when `requires_auth`) with that group's stop
// token.
//
// Threading: `start` may be called from any thread and returns at once; the
// work it starts runs on the runtime and ends once it sees the token's stop
// requested (as a rule at its loop's next tick).
//
//   service->start(generation.get_token());
//   if (service->requires_auth()) ...
class BackgroundService {
 public:
  virtual ~BackgroundService() = default;
  // Starts the service's work (as a rule one `spawn_background_service` loop)
  // and returns without waiting.
  virtual void start(std::stop_token stop) = 0;
  // True when the service runs only while a user is signed in.
  [[nodiscard]] virtual bool requires_auth() const = 0;
};

// One tick of a service: awaited to its end before the next tick.
using BackgroundTick = std::function<runtime::Awaitable<void>()>;

// Logs "Starting background service <name>" and starts the service's loop as
// a task on `rt`: an interval of `period` on the process clock whose first
// tick comes at once and whose ticks missed while a tick body ran long follow
// at once, one body each, without moving the schedule. After each tick the
// loop reads `stop`: requested, it logs "Shutting down background service
// <name>", drops `tick` (and the state it holds) and ends; otherwise it awaits
// `tick`. The stop is read only at a tick: a body running when it is requested
// finishes, and the loop ends at its next tick. `period` must be positive (a
// programming error otherwise). The returned handle may be dropped (the loop
// runs detached).
//
//   core::spawn_background_service(rt, "report_ready_checker", 120s, stop, [checker] { return checker->run_check(); });
runtime::Task<void> spawn_background_service(runtime::Runtime& rt, std::string name, std::chrono::seconds period,
                                             std::stop_token stop, BackgroundTick tick);

}  // namespace tolvex::core
