// host/acl: the command authority. It holds the permission manifests of the
// shell's core modules and plugins and the resolved command allow-list, and
// decides for each call a page makes which allow-list entries admit it and
// which scope values a module command receives.
//
// A module command's full name is "plugin:" + module name + "|" + command;
// the module name is the manifest key without a leading "core:". Names
// without the prefix are the program's own commands.
//
// Everything here is immutable once built and read from any thread without
// locks.
//
//   auto entries = authority.match_entries("plugin:store|get", {.window_label = "toolbar", .local = true});
//   if (entries.empty()) refuse("Command plugin:store|get not allowed by ACL");
//   ScopeValues scope = authority.command_scope(entries);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tolvex::host {

// ---- Permission manifests --------------------------------------------------

// One named permission of a module: the commands it allows or denies and the
// scope values it carries.
struct PermissionEntry {
  std::string identifier;
  std::optional<std::uint64_t> version;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<json::Value>> scope_allow;
  std::optional<std::vector<json::Value>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

// A named set of permissions. Members are bare identifiers of the same
// manifest or qualified names "<module key>:<identifier>".
struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

// The catalogue of one module's permissions.
struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, PermissionEntry, std::less<>> permissions;  // by identifier, byte order
  std::map<std::string, PermissionGroup, std::less<>> groups;
  std::optional<json::Value> global_scope_schema;
};

// Manifests by module key ("core:window", "store"), byte order.
using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

// One command a permission stands for, with the manifest it belongs to.
struct ResolvedCommand {
  std::string module_key;
  std::string command;
  friend bool operator==(const ResolvedCommand&, const ResolvedCommand&) = default;
};

// What a group, an entry or a qualified name stands for once resolved: the
// allowed commands in first-seen order (each once) and the scope values of
// entries that allow no command (a module's global scope).
struct ResolvedPermissions {
  std::vector<ResolvedCommand> commands;
  std::vector<json::Value> global_scope_allow;
  // The command names alone, in order.
  [[nodiscard]] std::vector<std::string> command_names() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.command);
    return out;
  }
};

// Resolves `name` as seen from inside the manifest `module_key`: a bare
// identifier names an entry or group of that manifest, "default" its default
// set, a qualified name ("core:path:default", "wdio:allow-execute") one of
// another manifest (the module key is everything before the last colon). A
// name that names nothing contributes nothing.
[[nodiscard]] ResolvedPermissions resolve_permission(const ManifestMap& manifests, std::string_view module_key,
                                                     std::string_view name);

// ---- The allow-list --------------------------------------------------------

// Scope values handed to a command, each list in order.
struct ScopeValues {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
  friend bool operator==(const ScopeValues&, const ScopeValues&) = default;
};

// One way in which a command is allowed.
struct AllowListEntry {
  enum class Origin : std::uint8_t { local, remote };
  Origin origin = Origin::local;
  // Remote entries only: a URL pattern ("*" any run) the page's URL must match.
  std::string remote_url;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;
  friend bool operator==(const AllowListEntry&, const AllowListEntry&) = default;
};

using AllowMap = std::map<std::string, std::vector<AllowListEntry>, std::less<>>;

struct CommandAllowList {
  AllowMap allowed;  // full command name -> entries, byte order
  AllowMap denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues, std::less<>> global_scopes;  // by module key
  // False: the program's own commands called from its own pages are not
  // checked against the list.
  bool checks_app_commands = false;
};

// The label glob: "*" any run of characters, "?" any one character, "[set]"
// one character of the set ("[a-c]" ranges, "[!x]" or "[^x]" negated). The
// whole label must match, letter case included.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);

// Where a call comes from.
struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = false;    // the page is of the program's own content
  std::string_view url;  // the page's URL (remote entries match it)
};

class CommandAuthority {
 public:
  CommandAuthority(ManifestMap manifests, CommandAllowList list)
      : manifests_(std::move(manifests)), list_(std::move(list)) {}

  [[nodiscard]] const ManifestMap& manifests() const noexcept { return manifests_; }
  [[nodiscard]] const CommandAllowList& allow_list() const noexcept { return list_; }

  // The entries of `allowed` that admit the call, in list order; empty when
  // the name is denied, not listed, or no entry fits the call.
  [[nodiscard]] std::vector<AllowListEntry> match_entries(std::string_view full_name, const CallSite& site) const;
  // The command scopes the entries carry, in the entries' order.
  [[nodiscard]] ScopeValues command_scope(std::span<const AllowListEntry> entries) const;
  // The global scope of a module key; empty lists when it has none.
  [[nodiscard]] ScopeValues global_scope(std::string_view module_key) const;
  // The manifest key of a module name: "core:<name>" when that manifest
  // exists, else the name itself.
  [[nodiscard]] std::string module_key(std::string_view module_name) const;

 private:
  ManifestMap manifests_;
  CommandAllowList list_;
};

// What a call was admitted with: the matched entries and the scopes
// assembled from them. Empty for calls that the list played no part in.
struct Grant {
  std::vector<AllowListEntry> entries;
  ScopeValues command_scope;
  ScopeValues global_scope;
};

}  // namespace tolvex::host
