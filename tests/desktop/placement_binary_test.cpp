// The application binary with the windowed backend on a private X display
// with a window manager: the sizes and places the pages ask for, as the
// display shows them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <exception>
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

// The program on its own display with a window manager; ended by its pid.
class PlacementBinaryTest : public ::testing::Test {
 protected:
  // The window manager on the display (once).
  void open_display() {
    if (wm_) return;
    display_environment();
    // The manager marks the root window once it has taken the screen over.
    // Under load its first connection to a fresh display was refused now and
    // then ("Failed to open the display", about one start in two hundred), so
    // a manager that ends without taking the display over is started again.
    std::string check;
    std::string said;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (wm_) {
        wm_->signal(SIGTERM);
        (void)wm_->wait_exit();
      }
      wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox"}, env_, home_.path() / "wm.txt");
      if (tolvex::testing::eventually(
              [&] {
                check = output_of({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env_, home_.path());
                return check.find("window id #") != std::string::npos;
              },
              10s, 50ms)) {
        return;
      }
      said += platform::read_file(home_.path() / "wm.txt").value_or("");
    }
    ADD_FAILURE() << "the window manager never took the display over: " << check << said;
  }
  // The environment of the display's clients, before any of them starts.
  void display_environment() {
    if (env_.empty()) env_ = tolvex::testing::windowed_environment(home_.path(), x_, bus_.address());
  }
  // The program, with `extra_env` set in its environment, until Ready.
  void start(const std::vector<std::string>& extra_env = {}) {
    open_display();
    auto env = env_;
    for (const auto& entry : extra_env) {
      const std::string key = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
      env.push_back(entry);
    }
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
  std::optional<json::Value> window(std::string_view label) { return client_->window(label); }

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
    output_ = dir / "panel.txt";
    window_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/xev", "-geometry", "1920x" + std::to_string(height) + "+0+" + top}, env,
        output_);
    // xev prints its window's events once it is mapped.
    (void)tolvex::testing::eventually(
        [&] { return output().find("MapNotify") != std::string::npos; }, 30s, 50ms);
    std::string id = output_of({"/usr/bin/xdotool", "search", "--name", "^Event Tester$"}, env, dir);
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
  [[nodiscard]] std::string output() const { return platform::read_file(output_).value_or(""); }

 private:
  std::filesystem::path output_;
  std::unique_ptr<ChildProcess> window_;
  std::string id_;
};

struct CardPlacement {
  int scale;          // GDK_SCALE
  int strut;          // the panel's height in physical pixels, 0 for none
  double text_scale;  // the desktop's text-scaling-factor
};

// The value of `field` ("Absolute upper-left X:", "Width:") in xwininfo's output.
std::optional<std::int64_t> xwininfo_field(const std::string& info, std::string_view field) {
  const auto at = info.find(field);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stoll(info.substr(at + field.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class NotificationPlacementTest : public PlacementBinaryTest, public ::testing::WithParamInterface<CardPlacement> {};

// A card asks for its size: the window takes it and sits 12 logical pixels
// off the screen's right edge and the work area's bottom, in physical pixels.
TEST_P(NotificationPlacementTest, TheCardSitsAtTheBottomRightOfTheWorkArea) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
  const auto [scale, strut, text_scale] = GetParam();
  // The panel, struts and all, is on the display before the window manager
  // starts, which takes it on with the windows it finds: one mapped while the
  // manager was still starting could be left unmanaged, its struts never
  // reaching the work area (under load about one start in ten).
  display_environment();
  std::unique_ptr<BottomPanel> panel;
  if (strut > 0) {
    panel = std::make_unique<BottomPanel>(strut, env_, home_.path());
    ASSERT_TRUE(panel->found()) << panel->output();
  }
  open_display();
  if (panel) {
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
  // The text scale comes from the desktop's settings, kept here in a key file.
  const auto config = home_.path() / "config";
  std::filesystem::create_directories(config / "glib-2.0" / "settings");
  ASSERT_TRUE(platform::write_file_atomic(config / "glib-2.0" / "settings" / "keyfile",
                                          "[org/gnome/desktop/interface]\ntext-scaling-factor=" +
                                              std::to_string(text_scale) + "\n")
                  .has_value());
  // On the manual clock the 300 ms fallback never fires: only the page's own
  // size can show the window, so a page that waits for its window to be shown
  // before it measures the card leaves it hidden, and one shown at the
  // default height first cannot pass as placed.
  ASSERT_NO_FATAL_FAILURE(start({"GDK_SCALE=" + std::to_string(scale), "GSETTINGS_BACKEND=keyfile",
                                 "XDG_CONFIG_HOME=" + config.string(), "TOLVEX_CLOCK=manual"}));

  auto shown = client_->request(json::Object{{"op", "show_notification"},
                                             {"payload", json::Object{{"type", "meeting-detected"},
                                                                      {"data", json::Object{{"platform", "zoom"},
                                                                                            {"platform_display_name", "Zoom"},
                                                                                            {"detected_platform", "zoom"}}}}}});
  ASSERT_TRUE(shown.has_value());
  ASSERT_EQ((*shown)["ok"], json::Value(true)) << json::to_string(*shown);
  // The meeting-detected card is 448 logical pixels wide, times the text
  // scale; its height is the page's. The page is zoomed by the text scale, so
  // the card fills the window rather than sitting in a corner of a larger one.
  const double factor = scale * text_scale;
  const auto width = static_cast<std::int64_t>(std::lround(448 * factor));
  const auto margin = static_cast<std::int64_t>(std::lround(12 * factor));
  // The page may ask for its height more than once as it lays out: the
  // placement is checked on the last one, and the display (xwininfo) has the
  // window where the program says it is.
  std::optional<json::Value> card;
  std::string info;
  EXPECT_TRUE(tolvex::testing::eventually(
      [&] {
        card = window("notification");
        if (!card || (*card)["visible"] != json::Value(true) || (*card)["height"].as_i64().value_or(0) >= 1000) {
          return false;
        }
        if ((*card)["zoom"] != json::Value(text_scale)) return false;
        const auto x = (*card)["x"].as_i64();
        const auto y = (*card)["y"].as_i64();
        const auto height = (*card)["height"].as_i64();
        if (!x || !y || !height) return false;
        if ((*card)["width"] != json::Value(width) || *x != 1920 - width - margin ||
            *y != 1080 - strut - *height - margin) {
          return false;
        }
        info = output_of({"/usr/bin/xwininfo", "-name", "Notification"}, env_, home_.path());
        return xwininfo_field(info, "Absolute upper-left X:") == x && xwininfo_field(info, "Absolute upper-left Y:") == y &&
               xwininfo_field(info, "Width:") == width && xwininfo_field(info, "Height:") == height;
      },
      20s, 100ms))
      << (card ? json::to_string(*card) : "") << "\n" << info << log();
}

INSTANTIATE_TEST_SUITE_P(Screens, NotificationPlacementTest,
                         ::testing::Values(CardPlacement{.scale = 1, .strut = 0, .text_scale = 1.0},
                                           CardPlacement{.scale = 2, .strut = 40, .text_scale = 1.0},
                                           CardPlacement{.scale = 2, .strut = 40, .text_scale = 1.5},
                                           CardPlacement{.scale = 1, .strut = 0, .text_scale = 2.0}),
                         [](const ::testing::TestParamInfo<CardPlacement>& p) {
                           return "scale" + std::to_string(p.param.scale) + "_strut" + std::to_string(p.param.strut) +
                                  "_text" + std::to_string(static_cast<int>(p.param.text_scale * 100));
                         });

}  // namespace
}  // namespace tolvex::desktop
