// core/toolbar: the toolbar window's operations the web UI's commands call.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "runtime/executor.h"

namespace tolvex::core {

// The always-on-top toolbar, registered in the host registry under this
// interface by the desktop shell.
//
// Threading: any task; window work is carried out on the main thread and
// awaited.
//
//   auto toolbar = app.state<core::Toolbar>();
//   co_await toolbar->set_toolbar_size(320, 55);
class Toolbar {
 public:
  virtual ~Toolbar() = default;
  // Applies the visibility rule once, now (it may hide the toolbar); asks the
  // page for its size when shown. "toolbar window not found" when it should
  // show and the window is gone, or the show's own failure.
  virtual runtime::Awaitable<Result<void>> show_toolbar() = 0;
  // Hides the toolbar window.
  virtual runtime::Awaitable<Result<void>> hide_toolbar() = 0;
  // The user closed the toolbar: within the recording-only experiment it
  // stays hidden for the recording under way; outside it the toolbar
  // setting is switched off.
  virtual runtime::Awaitable<Result<void>> dismiss_toolbar() = 0;
  // Sizes the window to its content, in logical pixels, within its work
  // area. "toolbar window not found" when the window is gone.
  virtual runtime::Awaitable<Result<void>> set_toolbar_size(std::uint32_t width, std::uint32_t height) = 0;
};

}  // namespace tolvex::core
