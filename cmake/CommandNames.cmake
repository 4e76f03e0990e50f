# Writes the web interface's list of native command names from the command
# table, so that a page calling a command the table no longer has fails the
# interface's type check instead of failing for a user at run time.
#
#   cmake -DTABLE=src/commands/table.cpp -DOUT=<build>/ui/generated/commands.ts -P CommandNames.cmake
#
# Reads the `kNames` array of the table ("Every command name, in byte order")
# and writes a TypeScript module with the names as a read-only tuple and their
# union type `CommandName`. The array's declared size must match the names
# read, so a table whose shape this reader no longer understands stops the
# build rather than giving the interface a short list.
if(NOT TABLE OR NOT OUT)
  message(FATAL_ERROR "CommandNames.cmake: give -DTABLE=<table.cpp> and -DOUT=<commands.ts>")
endif()
file(READ ${TABLE} text)
string(REGEX MATCH "std::array<std::string_view, ([0-9]+)> kNames = \\[\\] {[^}]*}" block "${text}")
if(NOT block)
  message(FATAL_ERROR "${TABLE}: no `kNames` array of command names")
endif()
set(declared ${CMAKE_MATCH_1})
string(REGEX MATCHALL "\"[a-z0-9_]+\"" quoted "${block}")
list(LENGTH quoted count)
if(NOT count EQUAL declared)
  message(FATAL_ERROR "${TABLE}: read ${count} command names where `kNames` declares ${declared}")
endif()
list(SORT quoted)

set(ts "// Generated at build time from the native command table (src/commands/table.cpp); do not edit.\n")
string(APPEND ts "export const commandNames = [\n")
foreach(name IN LISTS quoted)
  string(REPLACE "\"" "'" name "${name}")
  string(APPEND ts "  ${name},\n")
endforeach()
string(APPEND ts "] as const;\n\nexport type CommandName = (typeof commandNames)[number];\n")

file(WRITE ${OUT}.tmp "${ts}")
file(RENAME ${OUT}.tmp ${OUT})
