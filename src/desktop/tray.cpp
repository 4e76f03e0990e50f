/*
 * Keeps the system tray icon in step with the program: draws its picture, builds its menu and
 * carries out what the user picks. A change of state ends in `refresh`, which compares the facts
 * with the last snapshot and posts `build_menu` to the main thread; that creates the icon the
 * first time and afterwards replaces its menu and picture. The update check starts once an icon
 * exists and ends in another refresh. State is shared between threads under separate mutexes and
 * atomics, and callbacks hold weak pointers, so the manager has to be owned by a `shared_ptr`.
 */
#include "desktop/tray.h"

#include <cmath>
#include <utility>

#include "core/app_settings.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "core/update_flows.h"
#include "desktop/main_window.h"
#include "desktop/toolbar.h"
#include "host/app_host.h"
#include "log/log.h"

namespace tolvex::desktop {

namespace {

// Side of the square picture in pixels. The centres and radii in `tray_picture` are written for
// this size and do not scale with it.
constexpr std::uint32_t kSide = 40;

struct Rgba {
  std::uint8_t r, g, b, a;
};

// A pixel is painted when its centre lies within the radius, and it is overwritten, not blended,
// so the order of calls decides what ends up on top. With centre (20, 20) and radius 18, row 19
// starts at x = 2: 17.5² + 0.5² = 306.5 is within 324, while x = 1 gives 342.5 and is skipped.
void paint_disc(host::TrayPicture& p, double cx, double cy, double radius, Rgba colour) {
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const double dx = x + 0.5 - cx;
      const double dy = y + 0.5 - cy;
      if (dx * dx + dy * dy > radius * radius) continue;
      // Rows follow one another with four bytes a pixel: (31, 31) starts at byte (31 * 40 + 31) *
      // 4 = 5084.
      auto* px = &p.rgba[(std::size_t{y} * kSide + x) * 4];
      px[0] = colour.r;
      px[1] = colour.g;
      px[2] = colour.b;
      px[3] = colour.a;
    }
  }
}

// An arc of the badge ring (the circular arrows), between two angles.
void paint_ring(host::TrayPicture& p, double cx, double cy, double inner, double outer, Rgba colour) {
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const double dx = x + 0.5 - cx;
      const double dy = y + 0.5 - cy;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d < inner || d > outer) continue;
      // Radians from -pi to pi, with 0 to the right of the centre. The gaps lie right and left,
      // half a radian to either side. On the left the angle jumps from pi to -pi, so its absolute
      // value is compared: 3.0 and -3.0 both fall into the same gap.
      const double angle = std::atan2(dy, dx);
      // Two gaps make two arrows.
      if (std::fabs(angle) < 0.5 || std::fabs(std::fabs(angle) - 3.14159) < 0.5) continue;
      auto* px = &p.rgba[(std::size_t{y} * kSide + x) * 4];
      px[0] = colour.r;
      px[1] = colour.g;
      px[2] = colour.b;
      px[3] = colour.a;
    }
  }
}

}  // namespace

host::TrayPicture tray_picture(TrayPictureKind kind) {
  // Zero bytes mean alpha 0, so whatever no disc covers stays transparent.
  host::TrayPicture p{kSide, kSide, std::vector<std::uint8_t>(std::size_t{kSide} * kSide * 4, 0)};
  // The application mark: a violet disc with a white core.
  paint_disc(p, 20, 20, 18, {92, 64, 220, 255});
  paint_disc(p, 20, 20, 8, {255, 255, 255, 255});
  // The white disc goes first: it cuts the badge out of the mark and leaves a rim two pixels wide
  // around the red one. Centre 31 and radius 9 reach exactly to the edge at 40.
  if (kind == TrayPictureKind::recording) {
    paint_disc(p, 31, 31, 9, {255, 255, 255, 255});
    paint_disc(p, 31, 31, 7, {230, 32, 32, 255});
  } else if (kind == TrayPictureKind::update) {
    paint_disc(p, 31, 31, 9, {255, 255, 255, 255});
    paint_ring(p, 31, 31, 4, 7.5, {245, 140, 20, 255});
  }
  return p;
}

// The ids are the strings `on_menu_event` compares, so both places must change together. The first
// item that cannot be added ends the build with its error, and no partial menu is returned.
Result<host::TrayMenu> tray_menu(bool signed_in, bool recording, bool show_toolbar, bool main_window_hidden,
                                 bool update_available) {
  host::TrayMenu menu;
  auto add = [&menu](std::string id, std::string label) { return menu.add_item(std::move(id), std::move(label)); };
  // Signed out, the other four arguments are ignored.
  if (!signed_in) {
    if (auto r = add("open-app", "Open Tolvex"); !r) return std::unexpected(r.error());
    if (auto r = add("quit", "Quit Tolvex"); !r) return std::unexpected(r.error());
    return menu;
  }
  Result<void> r = recording ? add("stop-recording", "Stop Recording") : add("start-recording", "Start Recording");
  if (!r) return std::unexpected(r.error());
  menu.add_separator();
  if (r = add("open-app", "Open Tolvex"); !r) return std::unexpected(r.error());
  // Outside the recording-only experiment the toolbar shows only while the main window is hidden,
  // so the switch is offered only then.
  if (main_window_hidden) {
    if (r = add("toggle-toolbar", show_toolbar ? "Hide Toolbar" : "Show Toolbar"); !r) return std::unexpected(r.error());
  }
  menu.add_separator();
  if (r = add("ask-tolvex", "Ask Tolvex"); !r) return std::unexpected(r.error());
  menu.add_separator();
  if (r = add("app-settings", "App Settings"); !r) return std::unexpected(r.error());
  if (r = add("check-updates", update_available ? "Install Update \u2913" : "Check for Updates"); !r) {
    return std::unexpected(r.error());
  }
  if (r = add("quit", "Quit Tolvex"); !r) return std::unexpected(r.error());
  return menu;
}

SystemTrayManager::SystemTrayManager(host::AppHost& app, Neighbours neighbours) : app_(app), n_(std::move(neighbours)) {}

void SystemTrayManager::attach_recording(std::shared_ptr<core::RecordingService> recording) {
  const std::lock_guard lock(recording_mutex_);
  recording_service_ = std::move(recording);
}

void SystemTrayManager::attach_update_flows(std::shared_ptr<core::UpdateFlows> flows) {
  {
    const std::lock_guard lock(updates_mutex_);
    n_.updates = std::move(flows);
  }
  // If the icon was built before the flows came, its check ran without them and found nothing, so
  // another is started here. Without an icon, `build_menu` starts the check later.
  bool has_icon = false;
  {
    const std::lock_guard lock(icon_mutex_);
    has_icon = icon_ != nullptr;
  }
  if (has_icon) start_update_check();
}

// Returns a copy of the pointer, so that callers can await on the flows without holding the mutex.
std::shared_ptr<core::UpdateFlows> SystemTrayManager::update_flows() const {
  const std::lock_guard lock(updates_mutex_);
  return n_.updates;
}

// Without a user service the tray counts as signed in, the opposite of `Toolbar::is_signed_in`.
bool SystemTrayManager::signed_in() const { return !n_.user || n_.user->is_authenticated(); }

bool SystemTrayManager::show_toolbar_setting() const {
  auto settings = n_.settings->get_persisted_settings();
  // A failed read counts as true, the same default as for an absent key.
  return !settings || show_toolbar_value(*settings);
}

bool SystemTrayManager::is_recording() const {
  const std::lock_guard lock(recording_mutex_);
  return recording_;
}

void SystemTrayManager::post_to_main(std::function<void(SystemTrayManager&)> work) {
  // Queued work does not keep the manager alive; if it is gone by then, the work is dropped.
  std::weak_ptr<SystemTrayManager> self = weak_from_this();
  (void)app_.run_on_main_thread([self, work = std::move(work)] {
    if (auto tray = self.lock()) work(*tray);
  });
}

Result<void> SystemTrayManager::listen_for_settings() {
  std::weak_ptr<SystemTrayManager> self = weak_from_this();
  auto listening = app_.events().listen(core::kSettingsChangedEvent, [self](const host::Event&) {
    if (auto tray = self.lock()) tray->refresh();
  });
  if (!listening) return std::unexpected(listening.error());
  return {};
}

void SystemTrayManager::refresh() {
  // The facts are gathered before `snapshot_mutex_` is taken, because reading the window's state
  // may wait for the main thread.
  TraySnapshot now{.signed_in = signed_in(), .recording = false, .update_available = false,
                   .show_toolbar = show_toolbar_setting(), .main_window_hidden = is_main_window_hidden(app_.windows())};
  now.recording = is_recording();
  now.update_available = update_available_.load();
  {
    const std::lock_guard lock(snapshot_mutex_);
    bool has_icon = false;
    {
      // Taken inside `snapshot_mutex_`; code that needs both must keep this order, or two threads
      // could block each other.
      const std::lock_guard icon_lock(icon_mutex_);
      has_icon = icon_ != nullptr;
    }
    // Without an icon an equal snapshot still builds, so each refresh retries a failed creation.
    if (now == snapshot_ && has_icon) return;
    snapshot_ = now;
  }
  post_to_main([](SystemTrayManager& tray) { tray.build_menu(); });
}

void SystemTrayManager::build_menu() {
  // The facts are read again instead of taken from the snapshot, so a build that waited in the
  // queue shows the newest state.
  const bool in = signed_in();
  const bool recording = is_recording();
  const bool update = update_available_.load();
  auto menu = tray_menu(in, recording, show_toolbar_setting(), is_main_window_hidden(app_.windows()), update);
  if (!menu) {
    const std::string text = "failed to build tray menu: " + menu.error().message();
    log::error(kTrayTarget, "{}", text);
    core::report_error(n_.errors, text);
    return;
  }
  // Recording wins over a waiting update, whose menu label still changes.
  TrayPictureKind kind = TrayPictureKind::app;
  if (recording) {
    kind = TrayPictureKind::recording;
  } else if (update) {
    kind = TrayPictureKind::update;
  }
  // The check starts only once an icon shows: its end refreshes, and a
  // refresh without an icon builds again, so a tray that cannot be built
  // would otherwise be retried (and reported) without end.
  const bool check = kind == TrayPictureKind::app;
  // Held until the icon is stored, so two builds cannot both create one.
  const std::lock_guard lock(icon_mutex_);
  if (icon_) {
    (void)icon_->set_menu(std::move(*menu));
    (void)icon_->set_picture(tray_picture(kind));
    if (check) start_update_check();
    return;
  }
  // The manager owns the icon and the icon owns these callbacks; a shared pointer here would keep
  // both alive for good.
  std::weak_ptr<SystemTrayManager> self = weak_from_this();
  auto built = n_.tray->build(host::TrayIconOptions{
      .id = std::string(kTrayId),
      .tooltip = n_.tooltip,
      .picture = tray_picture(kind),
      .menu = std::move(*menu),
      .menu_on_left_click = false,
      .on_menu = [self](const std::string& id) {
        if (auto tray = self.lock()) tray->on_menu_event(id);
      },
      .on_pointer = [self](const host::TrayPointerEvent& event) {
        if (auto tray = self.lock()) tray->on_tray_icon_event(event);
      }});
  if (!built) {
    const std::string text = "failed to build tray icon: " + built.error().message();
    // Every refresh tries again; the same failure is told once.
    if (text != last_build_failure_) {
      log::error(kTrayTarget, "{}", text);
      core::report_error(n_.errors, text);
      last_build_failure_ = text;
    }
    return;
  }
  last_build_failure_.clear();
  icon_ = std::move(*built);
  if (check) start_update_check();
}

void SystemTrayManager::start_update_check() {
  if (update_available_.load()) return;
  bool expected = false;
  // Only the caller that turns the flag from false to true starts a check, so checks never
  // overlap.
  if (!update_check_in_flight_.compare_exchange_strong(expected, true)) return;
  // The pointer is a parameter, not a capture: parameters are kept in the coroutine's frame, while
  // captures would die with the lambda when this function returns.
  auto run = [](std::shared_ptr<SystemTrayManager> tray) -> runtime::Awaitable<void> {
    co_await tray->tray_update_check_task();
  };
  (void)app_.runtime().spawn(run(shared_from_this()));
}

runtime::Awaitable<void> SystemTrayManager::tray_update_check_task() {
  auto flows = update_flows();
  const bool found = flows ? co_await flows->check_for_update() : false;
  // Stored before the flag is cleared; the other way round, a caller in between could start a
  // second check although an update was found. When nothing is found the snapshot stays equal, so
  // the refresh builds nothing and the chain ends.
  update_available_.store(found);
  update_check_in_flight_.store(false);
  // The refresh reads the main window's state, which off the main thread may
  // wait for it; a runtime task must not wait so (the check can start inside
  // a recording's stop that the exit awaits on the main thread).
  post_to_main([](SystemTrayManager& tray) { tray.refresh(); });
}

void SystemTrayManager::set_recording(bool recording) {
  {
    const std::lock_guard lock(recording_mutex_);
    if (recording_ == recording) return;
    recording_ = recording;
  }
  // `build_menu` starts no check while recording, so the end of a recording makes up for it.
  if (!recording) start_update_check();
  post_to_main([](SystemTrayManager& tray) { tray.refresh(); });
}

bool SystemTrayManager::icon_shown() const {
  {
    const std::lock_guard lock(icon_mutex_);
    if (!icon_) return false;
  }
  return n_.tray->icons_shown();
}

void SystemTrayManager::quit() {
  std::shared_ptr<core::RecordingService> recording;
  {
    const std::lock_guard lock(recording_mutex_);
    recording = recording_service_;
  }
  try_quit_while_recording(app_, std::move(recording));
}

void SystemTrayManager::on_menu_event(const std::string& id) {
  auto emit = [this](std::string_view event, json::Value payload) { (void)app_.events().emit(event, payload); };
  if (id == "quit") {
    quit();
  } else if (id == "open-app") {
    (void)show_main_window_async(app_.windows(), app_.main_thread());
  } else if (id == "ask-tolvex") {
    (void)show_main_window_async(app_.windows(), app_.main_thread());
    emit("open-desktop-page", json::Value(json::Object{{"pageRoute", json::Value("/ask")}}));
  } else if (id == "app-settings") {
    (void)show_main_window_async(app_.windows(), app_.main_thread());
    emit("open-desktop-settings-modal", json::Value());
  } else if (id == "check-updates") {
    // A known update is installed directly; otherwise the main window is shown and the check is
    // requested by event.
    if (update_available_.load()) {
      if (auto updates = update_flows()) {
        auto run = [](std::shared_ptr<core::UpdateFlows> flows) -> runtime::Awaitable<void> {
          std::string source = "tray";
          co_await flows->install_update_now(std::move(source), false);
        };
        (void)app_.runtime().spawn(run(std::move(updates)));
      }
    } else {
      (void)show_main_window_async(app_.windows(), app_.main_thread());
      emit("tray-check-updates", json::Value("tray_menu"));
    }
  } else if (id == "toggle-toolbar") {
    (void)n_.settings->set_app_setting(kShowToolbarKey, json::Value(!show_toolbar_setting()));
    // Updates the label at once; a further refresh for the same change finds an equal snapshot and
    // stops.
    refresh();
  } else if (id == "stop-recording") {
    (void)show_main_window_async(app_.windows(), app_.main_thread());
    emit("external-stop-recording", json::Value(json::Object{{"source", json::Value("tray_menu")}}));
  } else if (id == "start-recording") {
    (void)show_main_window_async(app_.windows(), app_.main_thread());
    emit("navigate-to-home", json::Value());
    emit("external-start-recording",
         json::Value(json::Object{{"captureScreen", json::Value(false)}, {"source", json::Value("tray_menu")}}));
  }
}

void SystemTrayManager::on_tray_icon_event(const host::TrayPointerEvent& event) {
  // The menu is kept off the left click (`menu_on_left_click` is false), which leaves that button
  // free to open the main window.
  if (event.kind == host::TrayPointerEvent::Kind::click && event.button == host::TrayPointerEvent::Button::left) {
    (void)show_main_window_async(app_.windows(), app_.main_thread());
  }
}

}  // namespace tolvex::desktop
