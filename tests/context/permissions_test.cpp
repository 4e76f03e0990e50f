// The permission data of the context: the manifests' counts and orders, the
// resolution of default sets, and the allow-list entry for entry.
#include "context/permission_manifests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvex::context {
namespace {

// Pins the permission tables by count, order and content, then checks them against each other.
// Manifests map permission ids to allowed or denied commands, and default sets name the ids that
// resolve_permission expands into commands. The allow-list is a separate table keyed
// "plugin:module|command", so the later tests rebuild its names from the resolved default sets and
// require an exact match. Adding or removing a command therefore means updating the manifest, the
// allow-list and the totals here together. The helper below counts a command once, however many
// entries allow or deny it.
std::size_t command_count(const host::PermissionManifest& m) {
  std::set<std::string> commands;
  for (const auto& [id, entry] : m.permissions) {
    commands.insert(entry.allowed_commands.begin(), entry.allowed_commands.end());
    commands.insert(entry.denied_commands.begin(), entry.denied_commands.end());
  }
  return commands.size();
}

// Turns a manifest key into the module part of an allow-list name by cutting the five characters
// of "core:". "core:app" becomes "app", while "opener" and plain "core" pass unchanged.
std::string module_name(std::string_view key) {
  return std::string(key.starts_with("core:") ? key.substr(5) : key);
}

TEST(PermissionManifests, CountsPerManifest) {
  const auto manifests = permission_manifests();
  // Each pair is distinct commands, then permission entries. Entries are normally twice the
  // commands, one allow and one deny each. Two rows differ: dialog has 3 commands but 10 entries,
  // because two extra allow/deny pairs point at an existing command, and opener has 7 for 3
  // commands because of one entry that carries only a scope.
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"core", {0, 0}},          {"core:app", {15, 30}},      {"core:event", {4, 8}},     {"core:image", {5, 10}},
      {"core:menu", {22, 44}},   {"core:path", {8, 16}},      {"core:resources", {1, 2}}, {"core:tray", {12, 24}},
      {"core:webview", {18, 36}}, {"core:window", {78, 156}}, {"autostart", {3, 6}},      {"deep-link", {4, 8}},
      {"dialog", {3, 10}},       {"global-shortcut", {5, 10}}, {"http", {5, 10}},          {"log", {1, 2}},
      {"mixpanel", {21, 42}},    {"opener", {3, 7}},          {"os", {8, 16}},            {"process", {2, 4}},
      {"sentry", {3, 6}},        {"shell", {5, 10}},          {"store", {14, 28}},        {"updater", {4, 8}},
      {"wdio", {6, 12}},         {"wdio-webdriver", {0, 0}},
  };
  ASSERT_EQ(manifests.size(), 26u);
  std::size_t core_commands = 0;
  std::size_t core_entries = 0;
  std::size_t plugin_entries = 0;
  for (const auto& [key, m] : manifests) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(expected.contains(key));
    EXPECT_EQ(command_count(m), expected.at(key).first);
    EXPECT_EQ(m.permissions.size(), expected.at(key).second);
    (key.starts_with("core") ? core_entries : plugin_entries) += m.permissions.size();
    // The prefix test takes in the bare "core" manifest too, which adds nothing as it has no
    // commands or entries of its own.
    if (key.starts_with("core")) core_commands += command_count(m);
    // The shapes every manifest shares.
    ASSERT_TRUE(m.default_set.has_value());
    // Reading through the optional relies on the fatal check just above.
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.groups.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    for (const auto& [id, entry] : m.permissions) {
      EXPECT_EQ(id, entry.identifier);
      EXPECT_FALSE(entry.description || entry.version || entry.platforms || entry.scope_deny);
      // Exactly one id may carry an allow scope; an entry with that id and no scope fails as well.
      EXPECT_EQ(entry.scope_allow.has_value(), id == "allow-default-urls");
      // Default sets may only grant, so no member, nested set names included, may contain "deny-".
      for (const auto& member : m.default_set->members) EXPECT_FALSE(member.find("deny-") != std::string::npos);
    }
  }
  // The totals are sums over the table above, e.g. 15 + 4 + 5 + 22 + 8 + 1 + 12 + 18 + 78 = 163
  // core commands, and twice that in entries.
  EXPECT_EQ(core_commands, 163u);
  EXPECT_EQ(core_entries, 326u);
  EXPECT_EQ(plugin_entries, 179u);

  const auto& fetch_ids = manifests.at("core:app").permissions;
  EXPECT_TRUE(fetch_ids.contains("allow-fetch-data-store-identifiers"));
  EXPECT_TRUE(fetch_ids.contains("deny-fetch-data-store-identifiers"));
  const auto& dialog = manifests.at("dialog").permissions;
  // Both ids are aliases: granting or denying either one acts on the "message" command, not on a
  // command of the alias's name.
  for (const char* alias : {"ask", "confirm"}) {
    EXPECT_EQ(dialog.at(std::string("allow-") + alias).allowed_commands, std::vector<std::string>{"message"});
    EXPECT_EQ(dialog.at(std::string("deny-") + alias).denied_commands, std::vector<std::string>{"message"});
  }
  // This set lists other modules' default sets instead of permissions, so resolving it has to
  // follow nested names.
  EXPECT_EQ(manifests.at("core").default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(PermissionManifests, PermissionsIterateAllowEntriesBeforeDenyEntries) {
  const auto manifests = permission_manifests();
  for (const auto& [key, m] : manifests) {
    SCOPED_TRACE(key);
    // Latches at the first deny entry; an allow entry found after that breaks the order.
    bool seen_deny = false;
    for (const auto& [id, entry] : m.permissions) {
      if (id.starts_with("deny-")) seen_deny = true;
      EXPECT_FALSE(seen_deny && id.starts_with("allow-")) << id;
    }
  }
  // Returns the first n ids in iteration order. n must not exceed the number of permissions, since
  // the end iterator is computed without a check.
  auto first_ids = [&](std::string_view key, std::size_t n) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : manifests.at(std::string(key)).permissions) ids.push_back(id);
    return std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
  };
  auto all_allow = [](const std::vector<std::string>& ids) {
    return std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return id.starts_with("allow-"); });
  };
  // 15 of this module's 30 entries are allow entries, so the first half must be all of them. The
  // same holds for 21 of 42 in the next line.
  EXPECT_TRUE(all_allow(first_ids("core:app", 15)));
  EXPECT_TRUE(all_allow(first_ids("mixpanel", 21)));
  EXPECT_EQ(first_ids("opener", 1), std::vector<std::string>{"allow-default-urls"});
}

TEST(PermissionManifests, DefaultSetsResolve) {
  const auto manifests = permission_manifests();
  // Starts from one name and expands the nine nested sets, giving the union of their commands.
  const auto core = host::resolve_permission(manifests, "core", "default");
  EXPECT_EQ(core.commands.size(), 92u);
  // None of them from the rows outside the default sets.
  for (const auto& c : core.commands) {
    // Looks each resolved command up in its own module's default set. Command names use
    // underscores and permission ids hyphens, so start_dragging would be sought as
    // "allow-start-dragging".
    const auto& set = manifests.at(c.module_key).default_set->members;
    EXPECT_NE(std::find(set.begin(), set.end(), "allow-" + [&] {
                std::string id = c.command;
                std::replace(id.begin(), id.end(), '_', '-');
                return id;
              }()),
              set.end())
        << c.module_key << " " << c.command;
  }
  const std::map<std::string, std::size_t> per_module = {{"core:app", 8},  {"core:event", 4},     {"core:image", 5},
                                                         {"core:menu", 22}, {"core:path", 8},     {"core:resources", 1},
                                                         {"core:tray", 12}, {"core:webview", 4}, {"core:window", 28}};
  // Resolving the modules one by one has to add up to the 92 of the combined set, which shows that
  // nothing is lost or counted twice when sets nest.
  std::size_t sum = 0;
  for (const auto& [key, n] : per_module) {
    SCOPED_TRACE(key);
    EXPECT_EQ(host::resolve_permission(manifests, key, "default").commands.size(), n);
    sum += n;
  }
  EXPECT_EQ(sum, 92u);
  auto window = host::resolve_permission(manifests, "core:window", "default").command_names();
  // The window default set leaves this command out; the allow-list grants it separately. Adding it
  // turns 28 window commands into 29, and 92 - 28 + 29 = 93 core commands.
  EXPECT_EQ(std::count(window.begin(), window.end(), "start_dragging"), 0);
  window.push_back("start_dragging");
  EXPECT_EQ(sum - 28 + window.size(), 93u);

  struct Case {
    std::string name;
    std::vector<std::string> commands;
    std::size_t global_values;
  };
  // Covers sets that resolve to nothing, single permissions, a permission that yields only scope
  // values, and an alias that resolves to another command name.
  const std::vector<Case> cases = {
      {"global-shortcut:default", {}, 0},
      {"global-shortcut:allow-register", {"register"}, 0},
      {"opener:allow-default-urls", {}, 4},
      {"opener:default", {"open_url", "reveal_item_in_dir"}, 4},
      {"os:default", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, 0},
      {"sentry:default", {"envelope", "breadcrumb"}, 0},
      {"shell:default", {"open"}, 0},
      {"wdio:default",
       {"execute", "log_frontend", "debug_plugin", "get_active_window_label", "get_window_states", "list_windows"},
       0},
      {"wdio-webdriver:default", {}, 0},
      {"dialog:allow-confirm", {"message"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest key is left empty because the name itself carries the module before its last
    // colon.
    auto resolved = host::resolve_permission(manifests, "", c.name);
    // Compared as a vector, so the order in which commands are resolved counts too.
    EXPECT_EQ(resolved.command_names(), c.commands);
    EXPECT_EQ(resolved.global_scope_allow.size(), c.global_values);
  }
  // The same four values are held in two tables, the manifest entry and the allow-list's global
  // scopes, and have to stay equal.
  EXPECT_EQ(host::resolve_permission(manifests, "opener", "allow-default-urls").global_scope_allow,
            command_allow_list().global_scopes.at("opener").allow);
}

TEST(CommandAllowList, EntryForEntry) {
  const auto list = command_allow_list();
  ASSERT_EQ(list.allowed.size(), 169u);
  std::size_t entries = 0;
  std::map<std::string, std::size_t> per_module;
  // Counts how many entries refer to each scope id, to show below that none is shared or left
  // unused.
  std::map<std::uint64_t, std::size_t> carriers;
  for (const auto& [name, list_of] : list.allowed) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with("plugin:"));
    // Skips the 7 characters of "plugin:" and reads up to the bar. In "plugin:opener|open_url" the
    // bar is at index 13, so 13 - 7 = 6 characters give "opener".
    ++per_module[name.substr(7, name.find('|') - 7)];
    entries += list_of.size();
    ASSERT_GE(list_of.size(), 1u);
    if (list_of.size() == 2) {
      EXPECT_FALSE(list_of.front().scope_id.has_value());  // the first is without scope
    }
    for (const auto& e : list_of) {
      EXPECT_EQ(e.origin, host::AllowListEntry::Origin::local);
      EXPECT_EQ(e.window_patterns, granted_windows(name));
      EXPECT_TRUE(e.webview_patterns.empty());
      if (e.scope_id) ++carriers[*e.scope_id];
    }
  }
  // Twelve more than the 169 names, because some commands are granted by more than one entry.
  EXPECT_EQ(entries, 181u);
  // These counts add up to the 169 names. Modules may list fewer commands than their manifest
  // defines: deep-link has 4 there and 1 here.
  EXPECT_EQ(per_module, (std::map<std::string, std::size_t>{
                            {"app", 8},        {"autostart", 3}, {"deep-link", 1}, {"dialog", 3},  {"event", 4},
                            {"global-shortcut", 2}, {"http", 5}, {"image", 5},     {"log", 1},     {"menu", 22},
                            {"mixpanel", 21},  {"opener", 3},    {"os", 7},        {"path", 8},    {"process", 2},
                            {"resources", 1},  {"sentry", 2},    {"shell", 2},     {"store", 14},  {"tray", 12},
                            {"updater", 4},    {"wdio", 6},      {"webview", 4},   {"window", 29}}));
  // Every scope is carried by exactly one entry, on the commands the table names.
  EXPECT_EQ(carriers, (std::map<std::uint64_t, std::size_t>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));
  // An empty optional stands for an entry without scope. open_path has just a scoped entry,
  // open_url has an unscoped one followed by a scoped one, and reveal_item_in_dir has two unscoped
  // ones.
  const std::map<std::string, std::vector<std::optional<std::uint64_t>>> scoped = {
      {"plugin:opener|open_path", {1}},
      {"plugin:opener|open_url", {std::nullopt, 2}},
      {"plugin:opener|reveal_item_in_dir", {std::nullopt, std::nullopt}},
      {"plugin:http|fetch", {std::nullopt, 3}},
      {"plugin:http|fetch_cancel", {std::nullopt, 4}},
      {"plugin:http|fetch_send", {std::nullopt, 5}},
      {"plugin:http|fetch_read_body", {std::nullopt, 6}},
      {"plugin:http|fetch_cancel_body", {std::nullopt, 7}},
      {"plugin:autostart|enable", {std::nullopt, std::nullopt}},
      {"plugin:dialog|open", {std::nullopt, std::nullopt}},
      {"plugin:mixpanel|register", {std::nullopt, std::nullopt}},
      {"plugin:store|get", {std::nullopt}},
  };
  for (const auto& [name, ids] : scoped) {
    SCOPED_TRACE(name);
    std::vector<std::optional<std::uint64_t>> got;
    for (const auto& e : list.allowed.at(name)) got.push_back(e.scope_id);
    EXPECT_EQ(got, ids);
  }
  EXPECT_TRUE(list.denied.empty());
  EXPECT_FALSE(list.checks_app_commands);
  ASSERT_EQ(list.global_scopes.size(), 1u);
  EXPECT_EQ(list.global_scopes.at("opener").allow.size(), 4u);
}

// The list grants exactly what the default sets stand for, and five more.
TEST(CommandAllowList, AgreesWithTheManifests) {
  const auto manifests = permission_manifests();
  const auto list = command_allow_list();
  std::set<std::string> granted;
  for (const auto& [key, m] : manifests) {
    // Its default set only repeats the other core sets, and its commands would carry their module
    // keys, failing the key check below.
    if (key == "core") continue;
    for (const auto& c : host::resolve_permission(manifests, key, "default").commands) {
      EXPECT_EQ(c.module_key, key);
      granted.insert("plugin:" + module_name(c.module_key) + "|" + c.command);
    }
  }
  for (const char* extra : {"plugin:window|start_dragging", "plugin:global-shortcut|register",
                            "plugin:global-shortcut|unregister", "plugin:opener|open_path", "plugin:shell|execute"}) {
    // insert reports false for a name already present, so this also proves that the extra grant is
    // not covered by a default set. If one of the five joins a default set, remove it from this
    // list.
    EXPECT_TRUE(granted.insert(extra).second) << extra;
  }
  std::set<std::string> listed;
  for (const auto& [name, entries] : list.allowed) listed.insert(name);
  // Set equality works both ways: a default command missing from the list fails, and so does a
  // listed command that nothing accounts for.
  EXPECT_EQ(listed, granted);
  // Every listed command is a command of its manifest.
  for (const auto& name : listed) {
    std::string module = name.substr(7, name.find('|') - 7);
    std::string command = name.substr(name.find('|') + 1);
    // Reverses module_name: "window" is found as "core:window", while "opener" has no core
    // manifest and keeps its own name.
    std::string key = manifests.contains("core:" + module) ? "core:" + module : module;
    EXPECT_TRUE(manifests.at(key).permissions.contains("allow-" + [&] {
      std::string id = command;
      std::replace(id.begin(), id.end(), '_', '-');
      return id;
    }())) << name;
  }
}

TEST(CommandAllowList, ScopesStandAsWritten) {
  const auto list = command_allow_list();
  const auto& signin = list.command_scopes.at(2).allow;
  // Fatal, as the checks below index up to element 5.
  ASSERT_EQ(signin.size(), 6u);
  // The host variable stays unexpanded in the table, and the percent-encoded query in the next
  // entry stays encoded.
  EXPECT_EQ(signin[0]["path"], json::Value("$TOLVEX_WEB_HOST/analytics/signin"));
  EXPECT_EQ(signin[1]["path"], json::Value("$TOLVEX_WEB_HOST/analytics/signin?redirectTo=tolvex%3A%2F%2Fauth%2Fcallback"));
  EXPECT_EQ(signin[3]["url"], json::Value("x-apple.systempreferences:com.apple.preference.notifications?id=*"));
  EXPECT_EQ(signin[5]["path"], json::Value("$TOLVEX_WEB_HOST/analytics/desktop/*"));
  // Makes sure the value is a JSON boolean and not the text "true".
  EXPECT_TRUE(signin[5]["queryParams"].is_bool());
  EXPECT_EQ(signin[5]["queryParams"], json::Value(true));
  EXPECT_EQ(list.command_scopes.at(1).allow, std::vector<json::Value>{json::Value(json::Object{{"path", "/**"}})});
  // The table itself holds just the general pattern; build_context is what appends service origins
  // to these five scopes.
  for (std::uint64_t id = 3; id <= 7; ++id) {
    EXPECT_EQ(list.command_scopes.at(id).allow, std::vector<json::Value>{json::Value(json::Object{{"url", "https://*"}})});
  }
  std::vector<json::Value> urls;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.emplace_back(json::Object{{"url", u}});
  EXPECT_EQ(list.global_scopes.at("opener").allow, urls);
  for (const auto& [id, scope] : list.command_scopes) EXPECT_TRUE(scope.deny.empty());
}

}  // namespace
}  // namespace tolvex::context
