/*
 * Answers two separate questions about permissions. resolve_permission expands a name through
 * nested groups into the module commands and global scope values it stands for, using the
 * manifests alone. CommandAuthority judges a call against the allow-list: match_entries picks the
 * entries that admit it, command_scope gathers the scopes those entries point to, and global_scope
 * is looked up by the key that module_key gives. Unknown names yield empty results, not errors.
 */
#include "host/acl.h"

#include <algorithm>

namespace tolvex::host {

namespace {

// One character of a bracketed set at `pattern[i]` ("[" already consumed):
// the position after "]" when `c` is in the set, or npos when it is not or
// the set is unterminated (then "[" stands for itself).
struct SetMatch {
  bool matched = false;
  std::size_t next = std::string_view::npos;
};

// `next` is npos just for an unterminated set. A closed set that lacks `c` still gives the
// position after "]", with `matched` false, and glob treats the two cases differently. A backward
// range such as "[c-a]" holds no character.
SetMatch match_set(std::string_view pattern, std::size_t i, char c) {
  bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  bool first = true;
  // A "]" in first place is a member, not the end: "[]a]" is the set of "]" and "a".
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char low = pattern[i];
    char high = low;
    // A "-" right before the closing bracket is an ordinary member, so "[a-]" holds "a" and "-".
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = pattern[i + 2];
      i += 3;
    } else {
      ++i;
    }
    if (c >= low && c <= high) found = true;
  }
  if (i >= pattern.size()) return {};  // no closing bracket
  return {.matched = found != negated, .next = i + 1};
}

// Greedy matching that remembers the last "*" alone. On a mismatch that star takes one more
// character and matching resumes behind it. With "tool*r" and "toolbar" the star first takes
// nothing, "r" fails on "b" and then on "a", and matches once the star holds "ba".
bool glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star_p = std::string_view::npos;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        auto set = match_set(pattern, p + 1, text[t]);
        if (set.next != std::string_view::npos) {
          if (set.matched) {
            p = set.next;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A URL pattern where "*" matches any run; used for remote entries only.
bool url_glob(std::string_view pattern, std::string_view url) {
  // Unlike in glob, "?" and "[" are ordinary characters here; "?" begins the query of a URL.
  if (pattern.empty()) return url.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= url.size(); ++skip) {
      if (url_glob(pattern.substr(1), url.substr(skip))) return true;
    }
    return false;
  }
  return !url.empty() && pattern.front() == url.front() && url_glob(pattern.substr(1), url.substr(1));
}

// Uniqueness covers the pair, so the same command name in two modules is kept twice.
void add_unique(std::vector<ResolvedCommand>& out, std::string_view module_key, const std::string& command) {
  ResolvedCommand resolved{.module_key = std::string(module_key), .command = command};
  if (std::find(out.begin(), out.end(), resolved) == out.end()) out.push_back(std::move(resolved));
}

void resolve_into(const ManifestMap& manifests, std::string_view module_key, std::string_view name,
                  ResolvedPermissions& out, int depth) {
  if (depth > 16) return;  // a group that names itself stands for nothing more
  std::string_view key = module_key;
  std::string_view identifier = name;
  // The last colon splits the name: "core:path:default" gives the key "core:path" and the
  // identifier "default".
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    key = name.substr(0, colon);
    identifier = name.substr(colon + 1);
  }
  auto manifest = manifests.find(key);
  if (manifest == manifests.end()) return;
  const PermissionManifest& m = manifest->second;
  // A group hides a permission entry of the same identifier.
  const PermissionGroup* group = nullptr;
  if (identifier == "default" && m.default_set) {
    group = &*m.default_set;
  } else if (auto g = m.groups.find(identifier); g != m.groups.end()) {
    group = &g->second;
  }
  if (group != nullptr) {
    // Members are resolved from `key`, the manifest that holds the group, so their bare names do
    // not refer to the caller's module.
    for (const auto& member : group->members) resolve_into(manifests, key, member, out, depth + 1);
    return;
  }
  auto entry = m.permissions.find(identifier);
  if (entry == m.permissions.end()) return;
  for (const auto& command : entry->second.allowed_commands) add_unique(out.commands, key, command);
  if (entry->second.allowed_commands.empty() && entry->second.scope_allow) {
    for (const auto& value : *entry->second.scope_allow) out.global_scope_allow.push_back(value);
  }
}

}  // namespace

ResolvedPermissions resolve_permission(const ManifestMap& manifests, std::string_view module_key,
                                       std::string_view name) {
  ResolvedPermissions out;
  resolve_into(manifests, module_key, name, out, 0);
  return out;
}

bool label_matches(std::string_view pattern, std::string_view label) { return glob(pattern, label); }

// A name in `denied` is refused outright, whatever the origin or patterns of its denied entries.
// Local entries fit local calls and remote entries fit remote ones, never the other way round.
std::vector<AllowListEntry> CommandAuthority::match_entries(std::string_view full_name, const CallSite& site) const {
  if (list_.denied.contains(full_name)) return {};
  auto listed = list_.allowed.find(full_name);
  if (listed == list_.allowed.end()) return {};
  std::vector<AllowListEntry> out;
  for (const auto& entry : listed->second) {
    bool origin_fits = entry.origin == AllowListEntry::Origin::local
                           ? site.local
                           : !site.local && url_glob(entry.remote_url, site.url);
    if (!origin_fits) continue;
    auto any_match = [](const std::vector<std::string>& patterns, std::string_view label) {
      return std::any_of(patterns.begin(), patterns.end(),
                         [label](const std::string& p) { return label_matches(p, label); });
    };
    // One fitting label is enough; an entry with both pattern lists empty admits nothing.
    if (any_match(entry.webview_patterns, site.webview_label) || any_match(entry.window_patterns, site.window_label)) {
      out.push_back(entry);
    }
  }
  return out;
}

// Values are joined without removing duplicates. An entry with no scope id, or an id absent from
// the list, adds nothing.
ScopeValues CommandAuthority::command_scope(std::span<const AllowListEntry> entries) const {
  ScopeValues out;
  for (const auto& entry : entries) {
    if (!entry.scope_id) continue;
    auto scope = list_.command_scopes.find(*entry.scope_id);
    if (scope == list_.command_scopes.end()) continue;
    out.allow.insert(out.allow.end(), scope->second.allow.begin(), scope->second.allow.end());
    out.deny.insert(out.deny.end(), scope->second.deny.begin(), scope->second.deny.end());
  }
  return out;
}

ScopeValues CommandAuthority::global_scope(std::string_view module_key) const {
  auto scope = list_.global_scopes.find(module_key);
  if (scope == list_.global_scopes.end()) return {};
  return scope->second;
}

// The core manifest wins when a plugin has the same bare name. An unknown name comes back
// unchanged.
std::string CommandAuthority::module_key(std::string_view module_name) const {
  std::string core = "core:" + std::string(module_name);
  if (manifests_.contains(core)) return core;
  return std::string(module_name);
}

}  // namespace tolvex::host
