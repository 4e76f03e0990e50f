// The command authority's matching and scope assembly over small lists.
#include "host/acl.h"

#include <gtest/gtest.h>

namespace tolvex::host {
namespace {

// The table fixes the glob rules: a pattern covers the whole label, case counts, `*` also takes
// nothing, and `!` or `^` negates a set. In `a*b*c` against `axxbyyc` the stars take `xx` and
// `yy`; without the final `c` there is no match. A `[` that no `]` closes stands for itself.
TEST(LabelGlob, WholeLabelCaseSensitive) {
  const struct {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"main", "main", true},          {"main", "Main", false},        {"main", "main2", false},
      {"main", "mai", false},          {"*", "", true},                {"notification*", "notification-7", true},
      {"notification*", "notificatio", false}, {"m?in", "main", true}, {"m?in", "min", false},
      {"win[0-9]", "win7", true},      {"win[0-9]", "winx", false},   {"win[!0-9]", "winx", true},
      {"win[^0-9]", "win7", false},    {"[ab]*[cd]", "b--d", true},   {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},      {"[", "[", true},               {"a[", "a[", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches);
  }
}

json::Value url(const char* u) { return json::Value(json::Object{{"url", u}}); }

TEST(CommandAuthority, MatchingAndScopes) {
  CommandAllowList list;
  // Entries that give no origin count as local, so only the fourth can match a remote call. Their
  // order matters: matches come back in list order.
  list.allowed["plugin:x|a"] = {
      AllowListEntry{.window_patterns = {"main"}},
      AllowListEntry{.window_patterns = {"tool*"}, .scope_id = 2},
      AllowListEntry{.window_patterns = {}, .webview_patterns = {"view"}, .scope_id = 1},
      AllowListEntry{.origin = AllowListEntry::Origin::remote, .remote_url = "https://app.example/*",
                     .window_patterns = {"main"}, .scope_id = 1},
  };
  // The same entry stands in both lists, so only the denial can make the result below empty.
  list.allowed["plugin:x|gone"] = {AllowListEntry{.window_patterns = {"main"}}};
  list.denied["plugin:x|gone"] = {AllowListEntry{.window_patterns = {"main"}}};
  list.command_scopes[1] = ScopeValues{.allow = {url("one")}, .deny = {url("no")}};
  list.command_scopes[2] = ScopeValues{.allow = {url("two"), url("three")}, .deny = {}};
  list.global_scopes["x"] = ScopeValues{.allow = {url("g")}, .deny = {}};
  CommandAuthority authority({}, list);

  auto ids = [&](std::string_view name, CallSite site) {
    std::vector<std::optional<std::uint64_t>> out;
    for (const auto& e : authority.match_entries(name, site)) out.push_back(e.scope_id);
    return out;
  };
  using Ids = std::vector<std::optional<std::uint64_t>>;
  EXPECT_EQ(ids("plugin:x|a", {.window_label = "main", .webview_label = "main", .local = true}), Ids{std::nullopt});
  // The second entry matches by window (`tool*`), the third by webview alone although it lists no
  // window patterns. The result keeps list order, hence 2 before 1.
  EXPECT_EQ(ids("plugin:x|a", {.window_label = "toolbar", .webview_label = "view", .local = true}), (Ids{2, 1}));
  // The first entry also names `main`, but it is local and drops out; the remote one matches
  // through its URL pattern.
  EXPECT_EQ(ids("plugin:x|a", {.window_label = "main", .local = false, .url = "https://app.example/p"}), Ids{1});
  EXPECT_EQ(ids("plugin:x|a", {.window_label = "main", .local = false, .url = "https://evil.example/"}), Ids{});
  EXPECT_EQ(ids("plugin:x|gone", {.window_label = "main", .local = true}), Ids{});  // denied wins
  EXPECT_EQ(ids("plugin:x|none", {.window_label = "main", .local = true}), Ids{});

  auto entries = authority.match_entries("plugin:x|a", {.window_label = "toolbar", .webview_label = "view", .local = true});
  // Scopes are joined in entry order, not by id: scope 2 gives `two` and `three`, then scope 1
  // adds `one` and its denial.
  EXPECT_EQ(authority.command_scope(entries),
            (ScopeValues{.allow = {url("two"), url("three"), url("one")}, .deny = {url("no")}}));
  EXPECT_EQ(authority.global_scope("x").allow, std::vector<json::Value>{url("g")});
  EXPECT_EQ(authority.global_scope("y"), ScopeValues{});
}

}  // namespace
}  // namespace tolvex::host
