// The accessibility-bus reader over a real browser: a private X display, a
// private session bus in which the accessibility bus launcher starts the
// accessibility bus and its registry, and chromium showing a roster page that
// the local service serves under the Teams web host. Every process is the
// test's own and is ended by its pid.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "diarization/teams.h"
#include "diarization/tiles.h"
#include "diarization/web_signal.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/detection_layers.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/local_service_suite.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace tolvex::diarization {
namespace {

using namespace std::chrono_literals;
using platform::AxNode;
using tolvex::testing::ChildProcess;
using tolvex::testing::eventually;

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kBrowser = "/usr/bin/chromium";
constexpr const char* kPage = "/teams.microsoft.com/v2/roster.html";
constexpr const char* kLoaded = "/teams.microsoft.com/v2/loaded";

// Three roster items (Cy's styled text deviates: the speaker), a menu item, a
// label and the main landmark. The script asks for kLoaded once the page is
// there.
const std::string kRosterPage = std::string(R"(<!doctype html>
<html><head><title>Roster</title></head><body>
<main>
  <div role="list" aria-label="Participants">
    <div role="group" id="calling-roster-item-1"><span role="group" class="fui-StyledText quiet" aria-label="Ada Lovelace">Ada Lovelace</span></div>
    <div role="group" id="calling-roster-item-2"><span role="group" class="fui-StyledText quiet" aria-label="Bob">Bob</span></div>
    <div role="group" id="calling-roster-item-3"><span role="group" class="fui-StyledText speaking" aria-label="Cy">Cy</span></div>
  </div>
  <div role="menuitem" aria-label="Mute">Mute</div>
  <label>In this call</label>
</main>
<script>window.addEventListener("load", () => fetch(")") + kLoaded + R"("));</script>
</body></html>)";

std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    const auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
    env.push_back(e);
  }
  return env;
}

// Ends a child with SIGTERM and reaps it on every way out of the test: the
// launcher ends the accessibility bus it started only when it is asked to
// end (a killed launcher leaves the bus running).
struct EndedOnExit {
  ChildProcess& child;
  ~EndedOnExit() {
    child.signal(SIGTERM);
    (void)child.wait_exit();
  }
};

const AxNode* find(const AxNode& root, const std::function<bool(const AxNode&)>& accept) {
  return find_preorder(root, accept);
}

// The first nodes of a tree, one a line, for a failure's message.
std::string outline(const AxNode& root) {
  std::string out;
  int n = 0;
  walk_preorder(root, [&](const AxNode& node) {
    out += "\n  " + node.role.value_or("-") + " name=" + node.name.value_or("") + " id=" +
           node.automation_id.value_or("") + " url=" + node.url.value_or("") + " classes=" + std::to_string(node.classes.size());
    return ++n < 80;
  });
  return out;
}

class BrowserRosterTest : public tolvex::testing::LocalServiceSuite {
 protected:
  bool requested(std::string_view path) {
    auto log = service().requests();
    if (!log) return false;
    return std::ranges::any_of(*log, [&](const tolvex::testing::LoggedRequest& r) { return r.path() == path; });
  }
};

TEST_F(BrowserRosterTest, TheReaderSeesTheRosterPageAndTheWebTeamsTargetFindsTheSpeaker) {
  ASSERT_TRUE(std::filesystem::exists(kLauncher) && std::filesystem::exists(kBrowser)) << "scripts/setup installs them";
  ASSERT_TRUE(service().seed_asset(kPage, kRosterPage, "text/html"));
  ASSERT_TRUE(service().seed_asset(kLoaded, "ok", "text/plain"));

  tolvex::testing::TempDir home;
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  tolvex::testing::XSession x;
  tolvex::testing::PrivateBus bus;
  const auto env = with(x.client_environment(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                                 "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                                                 "HOME=" + home.path().string(), "AT_SPI_BUS_ADDRESS="});
  ChildProcess launcher({kLauncher, "--launch-immediately"}, env, home.path() / "launcher.out");
  const EndedOnExit launcher_ended{launcher};
  ChildProcess browser(
      {kBrowser, "--force-renderer-accessibility", "--no-sandbox",
                               "--user-data-dir=" + (home.path() / "profile").string(), "--ignore-certificate-errors",
                               "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                               "--disable-gpu", "--window-size=1200,900", service().https_base_url() + kPage},
      with(env, {"ACCESSIBILITY_ENABLED=1"}), home.path() / "browser.out");
  const EndedOnExit browser_ended{browser};
  ASSERT_TRUE(eventually([&] { return requested(kLoaded); }, 60s, 100ms)) << "the page never loaded";

  // This process reads the accessibility bus through the private session bus.
  // The library connects once per process, so this stays the one test of its
  // binary that reads a bus (ctest runs each test in a process of its own).
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  unsetenv("AT_SPI_BUS_ADDRESS");
  auto reader = platform::linux_impl::make_atspi_reader(TeamsClientDescriptor(TeamsClientKind::Web).window_target(),
                                                         platform::linux_impl::proc_processes(), image_matches_target);
  AxNode tree;
  std::string last = "nothing read";
  const bool seen = eventually(
      [&] {
        auto snapshot = reader->snapshot();
        auto* root = std::get_if<AxNode>(&snapshot);
        if (root == nullptr) {
          last = std::holds_alternative<platform::AxNoWindow>(snapshot) ? "no window" : "an error";
          return false;
        }
        last = "a tree without the roster:" + outline(*root);
        tree = std::move(*root);
        return find(tree, [](const AxNode& n) { return n.automation_id == "calling-roster-item-3"; }) != nullptr;
      },
      60s, 250ms);
  ASSERT_TRUE(seen) << "no roster in the browser's tree; last read: " << last;

  const AxNode* page = find(tree, [](const AxNode& n) { return n.role == "AXWebArea"; });
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->url);
  EXPECT_NE(page->url->find("teams.microsoft.com/v2/roster.html"), std::string::npos) << *page->url;
  const AxNode* speaking = find(tree, [](const AxNode& n) { return has_class(n, "speaking"); });
  ASSERT_NE(speaking, nullptr);
  EXPECT_EQ(speaking->classes, (std::vector<std::string>{"fui-StyledText", "speaking"}));
  EXPECT_EQ(speaking->role, "AXGroup");
  EXPECT_EQ(speaking->name, "Cy");
  EXPECT_NE(find(tree, [](const AxNode& n) { return n.role == "AXMenuItem" && n.name == "Mute"; }), nullptr);
  EXPECT_NE(find(tree, [](const AxNode& n) { return n.role == "AXStaticText"; }), nullptr);
  EXPECT_NE(find(tree, [](const AxNode& n) { return n.role == "AXGroup" && n.subrole == "AXLandmarkMain"; }), nullptr);

  TeamsClientDescriptor descriptor(TeamsClientKind::Web);
  TeamsSignalFlags flags;
  const auto speaker = teams_signal_step(flags, descriptor, tree);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->name, "Cy");
  EXPECT_FALSE(speaker->is_self);

}

}  // namespace
}  // namespace tolvex::diarization
