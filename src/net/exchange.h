// net/exchange (internal to the module): the state one transfer shares between
// the transport's worker thread, which fills it, and the task that awaits the
// response and reads its body.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/request.h"
#include "runtime/wait.h"

namespace tolvex::net::detail {

// Bytes of response body held for a reader before the transfer is paused.
inline constexpr std::size_t kMaxBufferedBodyBytes = 1024 * 1024;

struct Exchange {
  std::mutex mutex;  // guards every member below
  bool head_ready = false;  // status, headers and url are set
  unsigned status = 0;
  Headers headers;
  std::string url;
  std::deque<std::string> chunks;  // body bytes not yet read
  std::size_t buffered_bytes = 0;  // total size of `chunks`
  bool download_paused = false;    // the worker paused receiving until the reader catches up
  bool finished = false;           // the transfer ended (see `error`)
  std::optional<Error> error;      // set when it ended in failure
  runtime::detail::WaitList waiters;  // the reader waiting for a change

  // Set before the transfer starts, called without `mutex`, from any thread:
  std::function<void()> resume;   // asks the worker to continue a paused transfer
  std::function<void()> abandon;  // asks the worker to stop the transfer
};

}  // namespace tolvex::net::detail
