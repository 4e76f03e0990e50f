// platform: single-instance facility. Only one full instance of the program
// runs per user and TOLVEX_HOME; a later start hands its arguments and working
// folder to the running one and ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// What a start carries to the running instance.
struct StartRequest {
  std::vector<std::string> args;  // the whole argument list, program path first
  std::string cwd;                // the start's working folder

  friend bool operator==(const StartRequest&, const StartRequest&) = default;
};

enum class AcquireOutcome {
  primary,      // this process is now the single instance
  handed_over,  // another instance runs and has received the request: exit with status 0
};

// Owns the single-instance lock and the channel on which later starts reach
// the running instance. The channel accepts only peers of the same user.
//
// Threading: acquire and release are called from one thread (start-up, and
// the relaunch flow). The handler runs on the facility's own listener thread,
// one request at a time, in arrival order; it must not call release().
//
//   auto outcome = instance.acquire({args, cwd}, [&](StartRequest r) { on_second_start(std::move(r)); });
//   if (!outcome) return fail(outcome.error());
//   if (*outcome == platform::AcquireOutcome::handed_over) return 0;
class SingleInstance {
 public:
  using Handler = std::function<void(StartRequest)>;

  virtual ~SingleInstance() = default;

  // Takes the lock and starts serving later starts through `on_second_start`,
  // or, when another instance holds the lock, hands `self` over to it.
  // Calling it again while primary is an error.
  [[nodiscard]] virtual Result<AcquireOutcome> acquire(const StartRequest& self, Handler on_second_start) = 0;

  // Stops serving and frees the lock, so a process started next (the
  // relaunch) can become the single instance. Idempotent.
  virtual void release() = 0;

  // True between a primary acquire and release.
  [[nodiscard]] virtual bool holds_lock() const = 0;
};

}  // namespace tolvex::platform
