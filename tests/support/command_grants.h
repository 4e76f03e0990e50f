// A small command authority for tests of plugins that read the scopes a call
// was admitted with: each listed module command is admitted for local calls
// from the given windows with its command scope, beside the global scopes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/acl.h"

namespace tolvex::testing {

struct AdmittedCommand {
  std::string full_name;          // "plugin:opener|open_url"
  host::ScopeValues command_scope;  // empty: admitted without scope
};

inline std::shared_ptr<const host::CommandAuthority> admitting(
    std::vector<AdmittedCommand> commands, std::map<std::string, host::ScopeValues, std::less<>> global_scopes = {},
    std::vector<std::string> windows = {"main"}) {
  host::CommandAllowList list;
  std::uint64_t next_scope = 1;
  for (auto& command : commands) {
    host::AllowListEntry entry{.window_patterns = windows};
    if (!command.command_scope.allow.empty() || !command.command_scope.deny.empty()) {
      entry.scope_id = next_scope;
      list.command_scopes.emplace(next_scope++, std::move(command.command_scope));
    }
    list.allowed[command.full_name].push_back(std::move(entry));
  }
  list.global_scopes = std::move(global_scopes);
  return std::make_shared<const host::CommandAuthority>(host::ManifestMap{}, std::move(list));
}

inline json::Value url_scope(std::string url) { return json::Value(json::Object{{"url", json::Value(std::move(url))}}); }

}  // namespace tolvex::testing
