// app/dialogs: the file choosers and message boxes the "dialog" plugin shows.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "json/json.h"
#include "platform/dialogs.h"

namespace tolvex::app {

struct DialogsChoice {
  std::shared_ptr<platform::Dialogs> dialogs;
  // Scripts the simulated dialogs from a test-control "dialog" request and
  // answers the open requests seen so far; empty with the system's dialogs.
  std::function<Result<json::Value>(const json::Value& request)> script;
};

// The desktop portal's dialogs; in the development tier TOLVEX_DIALOGS=sim
// selects simulated ones instead, answered by the test control's script
// (unscripted: cancelled). Any other value is logged and ignored.
[[nodiscard]] DialogsChoice make_dialogs();

}  // namespace tolvex::app
