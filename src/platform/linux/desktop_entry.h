// platform/linux: the small part of the XDG desktop-entry format that the
// autostart and URL-scheme entries need: value escaping, Exec quoting and
// reading or replacing one key of one group while keeping every other line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::platform::linux_impl {

// String-value escaping: "\\", "\n", "\t", "\r", and "\s" for a leading space.
[[nodiscard]] std::string escape_value(std::string_view text);
[[nodiscard]] std::string unescape_value(std::string_view text);

// One Exec argument: unchanged when it has no reserved character, otherwise
// double-quoted with '"', '`', '$' and '\' escaped by a backslash. A literal
// '%' becomes "%%" in both cases. The result still needs escape_value.
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);

// The unescaped value of `key` in `[group]`, or nullopt when absent.
[[nodiscard]] std::optional<std::string> find_key(std::string_view content, std::string_view group,
                                                  std::string_view key);

// `content` with `key=raw_value` in `[group]`: the first line of that key is
// replaced, or the line is added at the end of the group, or the group is
// added at the end. `raw_value` is written as given (already escaped).
[[nodiscard]] std::string set_key(std::string_view content, std::string_view group, std::string_view key,
                                  std::string_view raw_value);

}  // namespace tolvex::platform::linux_impl
