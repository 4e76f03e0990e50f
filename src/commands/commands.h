// commands: the web UI's commands, in one table (table.cpp) that binds each
// command name to its kind, its argument keys and its body (bodies.h). The
// app installs the table as its invoke handler; plugins keep their own
// "plugin:<module>|..." tables.
//
// A command is one row of the table:
//   table.blocking("set_app_setting", args(kSettings, Required<std::string>{"key"}, Required<json::Value>{"value"}),
//                  set_app_setting);
// Its kind says where the body runs: `at_once` on the main thread within the
// dispatch (quick reads of in-memory state), `task` as a task of its own on
// the runtime (bodies that await), `blocking` on the runtime's serial queue
// (bodies that read or write a store, which run in call order and never on a
// runtime worker).
#pragma once

#include "host/invoke.h"

namespace tolvex::commands {

// Adds every command of the table to `table`. The services the bodies take
// are looked up in the registry when a command is called.
//
//   host::Commands table;
//   commands::install(table);
//   app.set_invoke_handler(table.handler());
void install(host::Commands& table);

}  // namespace tolvex::commands
