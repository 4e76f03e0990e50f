// Speaker identification benchmark.
//
// 1. Classification: one Teams web poll's work on a 20,000-node snapshot
//    (teams_signal_step: the URL surfaces, the roster tiles and their
//    classification), side by side in the same run with a deep copy of the
//    same snapshot. Prints both per snapshot and "ratio: classify_vs_copy
//    <ours / copy>" (goal: at most 3).
// 2. Reader: the accessibility-bus reader's snapshot of a chromium window
//    showing a page of about 3,000 elements (a private X display, a private
//    session bus with the accessibility bus launcher, the page served by the
//    local service under the Teams web host; every process ended by its
//    pid), per node, beside one uncached name query on the accessibility bus
//    (a D-Bus property read of the browser's root object). Prints both and
//    "ratio: reader_node_vs_name_query <per node / per query>" (goal: at
//    most 5).
// 3. Memory: a Teams web adapter over the scripted desktop polling a
//    2,000-node window 7,200 times (an hour at two polls a second) on a
//    manual clock; prints the resident size after a warm-up and then every
//    1,800 polls, and "ratio: rss_end_vs_warm <RSS at the end / after the
//    warm-up>" (goal: flat, 1.0).
//
//   diarization_bench [--rounds N] [--polls N]
#include <gio/gio.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/remote_speaker.h"
#include "diarization/source.h"
#include "diarization/teams.h"
#include "diarization/web_signal.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/detection_layers.h"
#include "platform/sim/accessibility.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/manual_clock.h"
#include "runtime/timers.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fixed_feature_gates.h"
#include "support/local_service.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace diarization = tolvex::diarization;
namespace platform = tolvex::platform;
namespace runtime = tolvex::runtime;
using Clock = std::chrono::steady_clock;
using platform::AxNode;

namespace {

// A Teams web page of about `nodes` nodes: 40 roster items (one speaking)
// beside panels of filler groups with a little text, nested a few levels.
AxNode teams_page(std::size_t nodes) {
  AxNode root;
  root.role = "AXWebArea";
  root.url = "https://teams.microsoft.com/v2/";
  std::size_t count = 1;
  AxNode roster;
  roster.role = "AXGroup";
  ++count;
  for (int i = 0; i < 40; ++i) {
    AxNode item;
    item.role = "AXGroup";
    item.automation_id = "calling-roster-item-" + std::to_string(1000 + i);
    AxNode styled;
    styled.role = "AXGroup";
    styled.classes = {"fui-StyledText", i == 7 ? "speaking" : "quiet"};
    AxNode text;
    text.role = "AXStaticText";
    text.name = "Participant " + std::to_string(i);
    styled.children.push_back(std::move(text));
    item.children.push_back(std::move(styled));
    roster.children.push_back(std::move(item));
    count += 3;
  }
  root.children.push_back(std::move(roster));
  while (count < nodes) {
    AxNode panel;
    panel.role = "AXGroup";
    panel.classes = {"panel", "p" + std::to_string(count % 7)};
    ++count;
    for (int i = 0; i < 20 && count < nodes; ++i) {
      AxNode row;
      row.role = "AXGroup";
      row.classes = {"row"};
      AxNode label;
      label.role = "AXStaticText";
      label.name = "item " + std::to_string(count);
      row.children.push_back(std::move(label));
      panel.children.push_back(std::move(row));
      count += 2;
    }
    root.children.push_back(std::move(panel));
  }
  return root;
}

std::size_t node_count(const AxNode& root) {
  std::size_t n = 0;
  diarization::walk_preorder(root, [&](const AxNode&) {
    ++n;
    return true;
  });
  return n;
}

void classification(int rounds) {
  const AxNode page = teams_page(20'000);
  std::printf("classification: %zu nodes, %d rounds\n", node_count(page), rounds);
  diarization::TeamsClientDescriptor descriptor(diarization::TeamsClientKind::Web);
  diarization::TeamsSignalFlags flags;
  std::size_t found = 0;
  std::size_t copied = 0;
  double ours = 0;
  double copy = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto a = Clock::now();
    const auto speaker = diarization::teams_signal_step(flags, descriptor, page);
    const auto b = Clock::now();
    const AxNode duplicate = page;
    const auto c = Clock::now();
    if (speaker) ++found;
    copied += duplicate.children.size();
    ours += std::chrono::duration<double>(b - a).count();
    copy += std::chrono::duration<double>(c - b).count();
  }
  std::printf("classify: %.3f ms per snapshot (speaker found in %zu of %d)\n", ours / rounds * 1e3, found, rounds);
  std::printf("deep copy: %.3f ms per snapshot (%zu top-level children copied)\n", copy / rounds * 1e3, copied);
  std::printf("ratio: classify_vs_copy %.3f\n", ours / copy);
}


// The page of the reader's part: 1,000 rows of a group with a class and a
// text each.
std::string rows_page() {
  std::string page = "<!doctype html><html><head><title>Rows</title></head><body><main>";
  for (int i = 0; i < 1000; ++i) {
    page += "<div role=\"group\" class=\"row r" + std::to_string(i % 9) + "\">row " + std::to_string(i) + "</div>";
  }
  return page + "<script>addEventListener('load', () => fetch('/teams.microsoft.com/rows/loaded'))</script></main></body></html>";
}

// Ends a child with SIGTERM and reaps it (the launcher then ends its bus).
struct EndedOnExit {
  tolvex::testing::ChildProcess& child;
  ~EndedOnExit() {
    child.signal(SIGTERM);
    (void)child.wait_exit();
  }
};

// One name read of `path` at `name` on `bus`, uncached: a round trip.
bool read_name(GDBusConnection* bus, const char* name, const char* path) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name, path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// The accessibility bus of the session bus in DBUS_SESSION_BUS_ADDRESS and
// the bus name of its first application (the browser).
struct A11yBus {
  GDBusConnection* bus = nullptr;
  std::string app;
};
A11yBus open_a11y_bus() {
  A11yBus out;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session == nullptr) return out;
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                nullptr);
  g_object_unref(session);
  if (reply == nullptr) return out;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  out.bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_variant_unref(reply);
  if (out.bus == nullptr) return out;
  GVariant* children = g_dbus_connection_call_sync(
      out.bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
      "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (children == nullptr) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(children, "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  if (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.app = name;
  g_variant_iter_free(iter);
  g_variant_unref(children);
  return out;
}

void reader_per_node(int rounds) {
  using tolvex::testing::ChildProcess;
  const char* launcher_path = "/usr/libexec/at-spi-bus-launcher";
  const char* browser_path = "/usr/bin/chromium";
  if (!std::filesystem::exists(launcher_path) || !std::filesystem::exists(browser_path)) {
    std::printf("reader: skipped (the accessibility bus launcher or chromium is missing; scripts/setup installs them)\n");
    return;
  }
  auto service = tolvex::testing::LocalService::start();
  if (!service) {
    std::printf("reader: skipped (the local service did not start: %s)\n", service.error().message().c_str());
    return;
  }
  const std::string page_path = "/teams.microsoft.com/rows/page.html";
  (void)(*service)->seed_asset(page_path, rows_page(), "text/html");
  (void)(*service)->seed_asset("/teams.microsoft.com/rows/loaded", "ok", "text/plain");
  tolvex::testing::TempDir home;
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  tolvex::testing::XSession x;
  tolvex::testing::PrivateBus bus;
  auto env = x.client_environment();
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("DBUS_SESSION_BUS_ADDRESS=") || e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("HOME=") ||
           e.starts_with("AT_SPI_BUS_ADDRESS=");
  });
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  env.push_back("XDG_RUNTIME_DIR=" + (home.path() / "run").string());
  env.push_back("HOME=" + home.path().string());
  ChildProcess launcher({launcher_path, "--launch-immediately"}, env, home.path() / "launcher.out");
  const EndedOnExit launcher_ended{launcher};
  auto browser_env = env;
  browser_env.push_back("ACCESSIBILITY_ENABLED=1");
  ChildProcess browser({browser_path, "--force-renderer-accessibility", "--no-sandbox",
                        "--user-data-dir=" + (home.path() / "profile").string(), "--ignore-certificate-errors",
                        "--no-first-run", "--no-default-browser-check", "--password-store=basic", "--disable-gpu",
                        "--window-size=1200,900", (*service)->https_base_url() + page_path},
                       browser_env, home.path() / "browser.out");
  const EndedOnExit browser_ended{browser};
  const bool loaded = tolvex::testing::eventually(
      [&] {
        auto log = (*service)->requests();
        return log && std::ranges::any_of(*log, [](const tolvex::testing::LoggedRequest& r) {
                 return r.path() == "/teams.microsoft.com/rows/loaded";
               });
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!loaded) {
    std::printf("reader: skipped (the page did not load in 60 s)\n");
    return;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  unsetenv("AT_SPI_BUS_ADDRESS");
  auto reader = platform::linux_impl::make_atspi_reader(
      diarization::TeamsClientDescriptor(diarization::TeamsClientKind::Web).window_target(),
      platform::linux_impl::proc_processes(), diarization::image_matches_target);
  std::size_t nodes = 0;
  (void)tolvex::testing::eventually(
      [&] {
        auto snapshot = reader->snapshot();
        auto* root = std::get_if<AxNode>(&snapshot);
        nodes = root != nullptr ? node_count(*root) : 0;
        return nodes > 2000;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250));
  if (nodes <= 2000) {
    std::printf("reader: skipped (the browser's tree never held the page: %zu nodes)\n", nodes);
    return;
  }
  double reading = 0;
  std::size_t read_nodes = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto a = Clock::now();
    auto snapshot = reader->snapshot();
    const auto b = Clock::now();
    if (auto* root = std::get_if<AxNode>(&snapshot)) read_nodes += node_count(*root);
    reading += std::chrono::duration<double>(b - a).count();
  }
  auto a11y = open_a11y_bus();
  if (a11y.bus == nullptr || a11y.app.empty()) {
    std::printf("reader: skipped (no application on the accessibility bus)\n");
    return;
  }
  const int queries = 500;
  int answered = 0;
  const auto a = Clock::now();
  for (int q = 0; q < queries; ++q) answered += read_name(a11y.bus, a11y.app.c_str(), "/org/a11y/atspi/accessible/root") ? 1 : 0;
  const double querying = std::chrono::duration<double>(Clock::now() - a).count();
  g_object_unref(a11y.bus);
  const double per_node = reading / static_cast<double>(read_nodes);
  const double per_query = querying / queries;
  std::printf("reader: %d snapshots of %zu nodes on average, %.2f us per node\n", rounds, read_nodes / static_cast<std::size_t>(rounds),
              per_node * 1e6);
  std::printf("name query: %.2f us per uncached query (%d of %d answered)\n", per_query * 1e6, answered, queries);
  std::printf("ratio: reader_node_vs_name_query %.3f\n", per_node / per_query);
}

void memory(int polls) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::set_clock(clock);
  {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto gates = std::make_shared<tolvex::testing::FixedFeatureGates>(true);
    auto slot = std::make_shared<tolvex::core::RemoteSpeakerSlot>();
    auto desktop = std::make_shared<platform::sim::SimAccessibility>(std::vector<platform::sim::SimAxWindow>{
        {.executable = "/usr/lib/chromium/chromium", .pid = 7, .title = "Teams", .area = 100, .visible = true,
         .trees = {teams_page(2'000)}}});
    auto handle = diarization::start_teams(
        {.runtime = rt,
         .gates = gates,
         .slot = slot,
         .readers = [desktop](const platform::WindowTarget& target) {
           return desktop->reader(target, diarization::image_matches_target);
         },
         .interval = std::chrono::milliseconds(500)},
        diarization::TeamsClientKind::Web);
    const int warm_up = 200;
    for (int i = 0; i < warm_up; ++i) clock->advance(std::chrono::milliseconds(500));
    const long warm = tolvex::bench::rss_kib();
    std::printf("memory: %d polls of a %zu-node window; rss after %d polls %ld KiB\n", polls,
                node_count(teams_page(2'000)), warm_up, warm);
    long last = warm;
    for (int i = 1; i <= polls; ++i) {
      clock->advance(std::chrono::milliseconds(500));
      if (i % 1800 == 0) {
        last = tolvex::bench::rss_kib();
        std::printf("rss after %d polls: %ld KiB (speaker %s)\n", i, last, slot->get().value_or("none").c_str());
      }
    }
    // The stop joins the poller, which waits for the clock's next slice.
    std::thread stopper = runtime::spawn_thread([&] { handle->stop(); });
    for (int i = 0; i < 20; ++i) clock->advance(std::chrono::milliseconds(50));
    stopper.join();
    std::printf("ratio: rss_end_vs_warm %.3f\n", static_cast<double>(last) / static_cast<double>(warm));
    rt.shutdown();
  }
  runtime::set_clock(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  int polls = 7'200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--polls") == 0) polls = std::atoi(argv[i + 1]);
  }
  if (rounds <= 0 || polls <= 0) {
    std::fprintf(stderr, "usage: diarization_bench [--rounds N] [--polls N]\n");
    return 2;
  }
  classification(rounds);
  reader_per_node(5);
  memory(polls);
  return 0;
}
