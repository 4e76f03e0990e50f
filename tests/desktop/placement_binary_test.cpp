// The application binary with the windowed backend on a private X display
// with a window manager: the sizes and places the pages ask for, as the
// display shows them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"
#include "support/x_session.h"

#ifndef TOLVEX_DESKTOP_BINARY
#error "TOLVEX_DESKTOP_BINARY must name the application binary"
#endif

namespace tolvex::desktop {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::ChildProcess;

using tolvex::testing::output_of;

// The entry of the window `label` in the test control's window list.
std::optional<json::Value> window_entry(tolvex::testing::TestControlClient& client, std::string_view label) {
  auto windows = client.windows();
  if (!windows || (*windows)["value"].as_array() == nullptr) return std::nullopt;
  for (const auto& w : *(*windows)["value"].as_array()) {
    if (w["label"] == json::Value(std::string(label))) return w;
  }
  return std::nullopt;
}

// The program on its own display with a window manager; ended by its pid.
class PlacementBinaryTest : public ::testing::Test {
 protected:
  // The window manager on the display (once).
  void open_display() {
    if (wm_) return;
    env_ = tolvex::testing::windowed_environment(home_.path(), x_, bus_.address());
    wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox"}, env_, home_.path() / "wm.txt");
  }
  // The program, with `extra_env` added to its environment, until Ready.
  void start(const std::vector<std::string>& extra_env = {}) {
    open_display();
    auto env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVEX_DESKTOP_BINARY, "--full-app"}, env,
                                          home_.path() / "output.txt");
    auto client = tolvex::testing::TestControlClient::connect(home_.path() / "ctl.sock", 30s);
    ASSERT_TRUE(client.has_value()) << output();
    client_.emplace(std::move(*client));
    ASSERT_TRUE(client_->wait_ready(30s)) << output();
  }
  void TearDown() override {
    if (client_ && app_) {
      EXPECT_TRUE(client_->exit(0).has_value());
      EXPECT_EQ(app_->wait_exit(), 0) << output();
    }
    if (wm_) {
      wm_->signal(SIGTERM);
      (void)wm_->wait_exit();
    }
  }
  std::string output() const { return platform::read_file(home_.path() / "output.txt").value_or(""); }
  std::string log() const { return platform::read_file(home_.path() / "logs" / "Tolvex.log").value_or(""); }
  std::optional<json::Value> window(std::string_view label) { return window_entry(*client_, label); }

  tolvex::testing::XSession x_;
  tolvex::testing::PrivateBus bus_;
  tolvex::testing::TempDir home_;
  std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> wm_;
  std::unique_ptr<ChildProcess> app_;
  std::optional<tolvex::testing::TestControlClient> client_;
};

bool has_size(const std::optional<json::Value>& w, std::int64_t width, std::int64_t height) {
  return w && (*w)["width"] == json::Value(width) && (*w)["height"] == json::Value(height);
}

// The toolbar is not resizable by the user; hidden, it takes the sizes its
// page asks for, smaller and larger than its own.
TEST_F(PlacementBinaryTest, TheHiddenToolbarTakesTheSizesItsPageAsksForSmallerAndLarger) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(start());
  auto toolbar = window("toolbar");
  ASSERT_TRUE(toolbar.has_value());
  EXPECT_EQ((*toolbar)["visible"], json::Value(false));
  // Its page reports its own size once loaded; each size is asked again until
  // it is the last one asked.
  for (auto [width, height] : {std::pair{150, 40}, std::pair{333, 77}}) {
    EXPECT_TRUE(tolvex::testing::eventually(
        [&] {
          auto asked = client_->invoke("toolbar", "set_toolbar_size",
                                       json::Object{{"size", json::Object{{"width", width}, {"height", height}}}});
          toolbar = window("toolbar");
          return asked && has_size(toolbar, width, height);
        },
        10s, 100ms))
        << (toolbar ? json::to_string(*toolbar) : "") << log();
  }
}

// A window reserving the bottom `height` pixels of the screen, as a panel
// does; ended by its pid.
class BottomPanel {
 public:
  BottomPanel(int height, const std::vector<std::string>& env, const std::filesystem::path& dir) {
    const std::string top = std::to_string(1080 - height);
    window_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/xev", "-geometry", "1920x" + std::to_string(height) + "+0+" + top}, env,
        dir / "panel.txt");
    std::string id;
    (void)tolvex::testing::eventually(
        [&] {
          id = output_of({"/usr/bin/xdotool", "search", "--name", "^Event Tester$"}, env, dir);
          return !id.empty();
        },
        10s, 50ms);
    id_ = id.substr(0, id.find('\n'));
    const std::string h = std::to_string(height);
    (void)output_of({"/usr/bin/xprop", "-id", id_, "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set",
                     "_NET_WM_STRUT_PARTIAL", "0,0,0," + h + ",0,0,0,0,0,0,0,1919"},
                    env, dir);
    (void)output_of({"/usr/bin/xprop", "-id", id_, "-f", "_NET_WM_STRUT", "32c", "-set", "_NET_WM_STRUT", "0,0,0," + h},
                    env, dir);
  }
  ~BottomPanel() {
    window_->signal(SIGTERM);
    (void)window_->wait_exit();
  }
  BottomPanel(const BottomPanel&) = delete;
  BottomPanel& operator=(const BottomPanel&) = delete;
  [[nodiscard]] bool found() const { return !id_.empty(); }

 private:
  std::unique_ptr<ChildProcess> window_;
  std::string id_;
};

struct CardPlacement {
  int scale;   // GDK_SCALE
  int strut;   // the panel's height in physical pixels, 0 for none
};

class NotificationPlacementTest : public PlacementBinaryTest, public ::testing::WithParamInterface<CardPlacement> {};

// A card asks for its size: the window takes it and sits 12 logical pixels
// off the screen's right edge and the work area's bottom, in physical pixels.
TEST_P(NotificationPlacementTest, TheCardSitsAtTheBottomRightOfTheWorkArea) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
  const auto [scale, strut] = GetParam();
  open_display();
  std::unique_ptr<BottomPanel> panel;
  if (strut > 0) {
    panel = std::make_unique<BottomPanel>(strut, env_, home_.path());
    ASSERT_TRUE(panel->found());
    const std::string expected = "0, 0, 1920, " + std::to_string(1080 - strut);
    std::string area;
    ASSERT_TRUE(tolvex::testing::eventually(
        [&] {
          area = output_of({"/usr/bin/xprop", "-root", "_NET_WORKAREA"}, env_, home_.path());
          return area.find(expected) != std::string::npos;
        },
        10s, 50ms))
        << area;
  }
  ASSERT_NO_FATAL_FAILURE(start({"GDK_SCALE=" + std::to_string(scale)}));

  auto shown = client_->invoke("main", "show_notification",
                               json::Object{{"payload", json::Object{{"type", "meeting-detected"},
                                                                     {"data", json::Object{{"platform", "zoom"},
                                                                                           {"platform_display_name", "Zoom"},
                                                                                           {"detected_platform", "zoom"}}}}}});
  ASSERT_TRUE(shown.has_value());
  ASSERT_EQ((*shown)["ok"], json::Value(true)) << json::to_string(*shown);
  // The meeting-detected card is 448 logical pixels wide; its height is the page's.
  const std::int64_t width = 448 * scale;
  const std::int64_t margin = 12 * scale;
  std::optional<json::Value> card;
  EXPECT_TRUE(tolvex::testing::eventually(
      [&] {
        card = window("notification");
        if (!card || (*card)["visible"] != json::Value(true) || (*card)["height"].as_i64().value_or(0) >= 1000) {
          return false;
        }
        const std::int64_t x = (*card)["x"].as_i64().value_or(0);
        const std::int64_t y = (*card)["y"].as_i64().value_or(0);
        const std::int64_t height = (*card)["height"].as_i64().value_or(0);
        return (*card)["width"] == json::Value(width) && x == 1920 - width - margin &&
               y == 1080 - strut - height - margin;
      },
      20s, 100ms))
      << (card ? json::to_string(*card) : "") << log();
}

INSTANTIATE_TEST_SUITE_P(Screens, NotificationPlacementTest,
                         ::testing::Values(CardPlacement{.scale = 1, .strut = 0}, CardPlacement{.scale = 2, .strut = 40}),
                         [](const ::testing::TestParamInfo<CardPlacement>& p) {
                           return "scale" + std::to_string(p.param.scale) + "_strut" + std::to_string(p.param.strut);
                         });

}  // namespace
}  // namespace tolvex::desktop
