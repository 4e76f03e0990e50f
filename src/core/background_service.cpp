/*
 * Runs a service's tick body on a fixed interval, as a runtime task, until its stop token is
 * triggered.
 */
#include "core/background_service.h"

#include <utility>

#include "log/log.h"
#include "runtime/timers.h"

namespace tolvex::core {
namespace {

// The parameters are taken by value because the coroutine outlives the call that spawned it;
// references would dangle once spawn_background_service returns.
runtime::Awaitable<void> background_service_loop(std::string name, std::chrono::seconds period,
                                                 std::stop_token stop, BackgroundTick tick) {
  auto ticks = runtime::interval(period);
  for (;;) {
    // Waiting comes before the stop check, so a stop requested during the wait prevents another
    // body from starting.
    co_await ticks.tick();
    if (stop.stop_requested()) {
      log::info(kBackgroundServicesLogTarget, "Shutting down background service {}", name);
      co_return;
    }
    co_await tick();
  }
}

}  // namespace

runtime::Task<void> spawn_background_service(runtime::Runtime& rt, std::string name, std::chrono::seconds period,
                                             std::stop_token stop, BackgroundTick tick) {
  log::info(kBackgroundServicesLogTarget, "Starting background service {}", name);
  return rt.spawn(background_service_loop(std::move(name), period, std::move(stop), std::move(tick)));
}

}  // namespace tolvex::core
