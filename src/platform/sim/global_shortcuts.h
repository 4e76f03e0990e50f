// platform/sim: shortcut registrations in memory; tests press the keys.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/failure_switch.h"
#include "platform/global_shortcuts.h"

namespace tolvex::platform::sim {

// Keeps registrations like the real backends; `press`/`release` report a key
// event of a registered shortcut (false, nothing reported, when it is not
// registered). `fail_register_with` makes further registrations fail, until
// an empty text clears it.
class SimGlobalShortcuts final : public ShortcutTable {
 public:
  [[nodiscard]] Result<void> register_shortcut(const Shortcut& shortcut) override;

  // `text` in any form parse_shortcut reads; reported on the calling thread.
  bool press(std::string_view text);
  bool release(std::string_view text);

  void fail_register_with(std::string text) { failure_.fail_with(std::move(text)); }

 private:
  bool fire(std::string_view text, ShortcutState state);

  FailureSwitch failure_;
};

}  // namespace tolvex::platform::sim
