// commands: the web UI's commands, in one table (table.cpp) that binds each
// command name to its kind, its argument keys and its body (bodies.h), and
// the windows that may call it. The app installs the table as its invoke
// handler; plugins keep their own "plugin:<module>|..." tables.
//
// A command is one row of the table:
//   table.blocking("set_app_setting", args(kSettings, Required<std::string>{"key"}, Required<json::Value>{"value"}),
//                  set_app_setting);
// Its kind says where the body runs: `at_once` on the main thread within the
// dispatch (quick reads of in-memory state), `task` as a task of its own on
// the runtime (bodies that await), `blocking` on the runtime's serial queue
// (bodies that read or write a store, which run in call order and never on a
// runtime worker).
//
// Windows: the main window may call every command but "refresh_token" and
// "handle_auth_callback", which no page sends; the toolbar and the
// notification window call only the few their pages need. A known command
// called from another window is answered "Command <name> not allowed by
// ACL"; an unknown name is left to the host ("Command <name> not found").
#pragma once

#include <span>
#include <string_view>

#include "host/invoke.h"

namespace tolvex::commands {

// Adds every command of the table to `table`. The services the bodies take
// are looked up in the registry when a command is called.
//
//   host::Commands table;
//   commands::install(table);
//   app.set_invoke_handler(commands::handler(table));
void install(host::Commands& table);

// Every command name of the table, in byte order.
[[nodiscard]] std::span<const std::string_view> command_names();

// Whether the page of window `window` may call the known command `name`: main
// every command a page sends, toolbar and notification the ones their pages
// send; the commands no page sends (show_notification, get_app_state_value,
// refresh_token and the like) from no window. Allocates nothing.
[[nodiscard]] bool window_may_call(std::string_view window, std::string_view name);

// The table's handler behind the window check (the table must outlive it).
[[nodiscard]] host::InvokeHandler handler(const host::Commands& table);

}  // namespace tolvex::commands
