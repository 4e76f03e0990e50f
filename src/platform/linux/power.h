// platform/linux: power requests and sleep notices through logind on the
// system bus. Made by the composition root and the tests only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/power.h"

namespace tolvex::platform::linux_impl {

struct LogindPowerOptions {
  // Empty: $DBUS_SYSTEM_BUS_ADDRESS, else the standard system-bus socket.
  std::string bus_address;
  std::chrono::milliseconds call_timeout{5000};
};

// `request` calls org.freedesktop.login1.Manager.Inhibit ("idle" with mode
// "block", or "sleep" with mode "delay") and holds the descriptor it hands
// back; the request ends when the descriptor is closed. `subscribe` listens
// to PrepareForSleep on a connection of its own, served by a thread of its
// own. Errors carry the bus's text.
[[nodiscard]] std::shared_ptr<Power> make_logind_power(LogindPowerOptions options = {});

}  // namespace tolvex::platform::linux_impl
