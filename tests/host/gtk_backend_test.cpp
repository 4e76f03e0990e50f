// The windowed backend on a private X display: real toolkit windows and web
// views running the test page (tests/support/gtk-page), driven through the
// host like the application drives them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/app_host.h"
#include "host/gtk/gtk_backend.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/status_notifier_watcher.h"
#include "support/temp_dir.h"
#include "support/x_session.h"
#include "tolvex/test_gtk_page.h"

namespace tolvex::host {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::eventually;

// What the pages reported, as "label what payload" lines.
class Seen {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  [[nodiscard]] std::size_t count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The pids of the processes whose parent is `parent` and whose name contains `name`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm.find(name) != std::string::npos) out.push_back(std::stoi(pid_text));
  }
  return out;
}

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", x_.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  void TearDown() override {
    if (app_ != nullptr) app_->exit(0);
    if (main_.joinable()) main_.join();
    runtime_.shutdown();
  }

  // Starts the backend and the host on a thread of their own with `windows`;
  // returns once Ready was delivered.
  void start(std::vector<WindowConfig> windows) {
    std::promise<void> ready;
    main_ = std::thread([&, windows = std::move(windows)]() mutable {
      auto gtk = make_gtk_backend({.assets = AssetProvider(tolvex::generated::test_gtk_page()),
                                   .runtime_dir = dir_.path() / "tray",
                                   .reload_limit = 10s});
      ASSERT_TRUE(gtk.has_value()) << gtk.error().message();
      backend_ = std::move(*gtk);
      {
        AppHost app(AppOptions{.runtime = &runtime_,
                               .backend = backend_.get(),
                               .event_loop = &backend_->event_loop(),
                               .windows = std::move(windows),
                               .own_origins = {std::string(kAppOrigin)},
                               .end_process = [](int) {}});
        app.set_invoke_handler([this](Invocation& call) {
          if (call.command == "page_saw") {
            const auto& body = std::get<json::Value>(call.body);
            seen_.add(*body["label"].as_string() + " " + *body["what"].as_string() + " " + json::to_string(body["payload"]));
            call.respond(Answer::null());
            return true;
          }
          if (call.command == "echo") {
            const auto& body = std::get<json::Value>(call.body);
            call.respond(Answer::json(R"({"n":)" + std::to_string(*body["n"].as_u64() + 1) + "}"));
            return true;
          }
          if (call.command == "bytes") {
            Bytes data = std::get<Bytes>(call.body);
            std::reverse(data.begin(), data.end());
            call.respond(Answer::bytes(std::move(data)));
            return true;
          }
          return false;
        });
        app.windows().set_event_handler([this](Window& w, WindowEvent& e) {
          if (e.kind == WindowEvent::Kind::page_loaded) seen_.add(w.label() + " loaded");
          if (e.kind == WindowEvent::Kind::web_process_ended) seen_.add(w.label() + " ended " + e.reason);
        });
        app.set_run_event_handler([&ready](AppHost&, const RunEvent& event) {
          if (event.kind == RunEvent::Kind::ready) ready.set_value();
        });
        backend_->serve(app);
        app_ = &app;
        app.run();
        app_ = nullptr;
        backend_.reset();
      }
      // The web view library ends its processes' connections from the
      // toolkit's loop: that work runs before this thread, and the library's
      // state for it, end.
      while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
      }
    });
    ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
  }

  // Runs `work` on the main thread and waits for it.
  void on_main(std::function<void()> work) {
    std::promise<void> done;
    ASSERT_TRUE(app_->run_on_main_thread([&] {
      work();
      done.set_value();
    }));
    done.get_future().wait();
  }

  static WindowConfig page(std::string label) {
    return WindowConfig{.label = std::move(label), .title = "Test", .url = "index.html", .inner_size = {400, 300}};
  }

  tolvex::testing::XSession x_;
  tolvex::testing::PrivateBus bus_;
  tolvex::testing::TempDir dir_;
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<GtkBackend> backend_;
  AppHost* app_ = nullptr;
  std::thread main_;
  Seen seen_;
};

// The toolkit is set up once per process (on one display, one thread), so
// the backend's behaviours are checked in one run of it.
TEST_F(GtkBackendTest, BridgesTheRealPageAndReloadsItWhenItsWebProcessIsKilled) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
  start({page("main")});
  ASSERT_TRUE(eventually([&] { return seen_.count("main bytes [250,2,1]") == 1; }, 30s)) << joined(seen_.lines());
  EXPECT_EQ(seen_.count(R"(main echo {"n":42})"), 1U) << joined(seen_.lines());

  ASSERT_TRUE(app_->events().emit("ping", json::Value(7)).has_value());
  ASSERT_TRUE(eventually([&] { return seen_.count("main ping 7") == 1; }, 10s)) << joined(seen_.lines());

  auto window = app_->windows().get("main");
  ASSERT_TRUE(window->set_focus().has_value());
  ASSERT_TRUE(eventually([&] { return seen_.count(R"(main focus {"focused":true})") >= 1; }, 10s)) << joined(seen_.lines());
  EXPECT_EQ(window->is_visible_and_not_minimized(), true);
  EXPECT_TRUE(eventually([&] { return window->is_focused() == true; }, 10s));
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{400, 300}));

  // The state queries answer on the caller's thread while the toolkit's
  // loop is busy outside the host's tasks...
  std::promise<void> holding;
  std::promise<void> release;
  struct Hold {
    std::promise<void>* holding;
    std::shared_future<void> released;
  } hold{&holding, release.get_future().share()};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* h = static_cast<Hold*>(data);
        h->holding->set_value();
        h->released.wait();
        return G_SOURCE_REMOVE;
      },
      &hold);
  holding.get_future().wait();
  auto answer = std::async(std::launch::async, [&] { return window->is_visible_and_not_minimized(); });
  const bool answered = answer.wait_for(10s) == std::future_status::ready;
  // ...and one asked after a task posted to the main thread is answered
  // after that task, as on the main thread.
  ASSERT_TRUE(app_->run_on_main_thread([&] { (void)window->hide(); }));
  auto after_hide = std::async(std::launch::async, [&] { return window->is_visible(); });
  release.set_value();
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer.get(), true);
  EXPECT_EQ(after_hide.get(), false);
  EXPECT_EQ(window->is_visible_and_not_minimized(), false);
  ASSERT_TRUE(window->show().has_value());
  EXPECT_EQ(window->is_visible(), true);
  // Without a window manager the toolkit may take the hide's unmap, when it
  // comes in after the show, for a minimise until the map follows.
  EXPECT_TRUE(eventually(
      [&] { return window->is_visible_and_not_minimized() == true && window->is_minimized() == false; }, 10s));

  // A web process killed by its pid is reported and its page reloaded,
  // without the old document's listeners.
  auto web = children_named(getpid(), "WebKitWebProces");
  ASSERT_FALSE(web.empty());
  for (pid_t pid : web) ::kill(pid, SIGKILL);

  ASSERT_TRUE(eventually([&] { return seen_.count("main ended crashed") == 1; }, 10s)) << joined(seen_.lines());
  // Reloaded: the new document runs the page again.
  ASSERT_TRUE(eventually([&] { return seen_.count("main bytes [250,2,1]") == 2; }, 30s)) << joined(seen_.lines());
  ASSERT_TRUE(app_->events().emit("ping", json::Value(8)).has_value());
  ASSERT_TRUE(eventually([&] { return seen_.count("main ping 8") >= 1; }, 10s));
  std::this_thread::sleep_for(300ms);
  // Only the new page's listener: the old document's went with it.
  EXPECT_EQ(seen_.count("main ping 8"), 1U) << joined(seen_.lines());
}


// A one-colour 2x2 tray picture.
TrayPicture picture(std::uint8_t red) {
  TrayPicture out{.width = 2, .height = 2, .rgba = {}};
  for (int i = 0; i < 4; ++i) out.rgba.insert(out.rgba.end(), {red, 0, 0, 255});
  return out;
}

TEST_F(GtkBackendTest, TheTrayShowsItsIconAndMenuToTheWatcherAndReportsPicks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
  tolvex::testing::StatusNotifierWatcher watcher(bus_.address());
  start({});
  TrayMenu menu;
  ASSERT_TRUE(menu.add_item("open", "Open Tolvex"));
  menu.add_separator();
  ASSERT_TRUE(menu.add_item("later", "Not Now", false));
  ASSERT_TRUE(menu.add_item("quit", "Quit Tolvex"));
  std::unique_ptr<TrayIcon> icon;
  on_main([&] {
    auto built = backend_->tray().build({.id = "tolvex-test",
                                         .tooltip = "Tolvex",
                                         .picture = picture(200),
                                         .menu = menu,
                                         .on_menu = [this](const std::string& id) { seen_.add("tray " + id); }});
    ASSERT_TRUE(built.has_value()) << built.error().message();
    icon = std::move(*built);
  });
  // The indicator registers once the toolkit's loop has served its bus calls, which a loaded
  // machine can delay well past a few seconds.
  ASSERT_TRUE(eventually([&] { return watcher.items().size() == 1; }, 30s)) << "the item never registered with the watcher";
  const std::string item = watcher.items()[0];
  EXPECT_EQ(watcher.property(item, "Title").value_or(""), "Tolvex");
  EXPECT_EQ(watcher.property(item, "Status").value_or(""), "Active");
  // The picture is a PNG file in the runtime folder, named by the item.
  const auto picture_file = [&] {
    return std::filesystem::path(watcher.property(item, "IconThemePath").value_or("")) /
           (watcher.property(item, "IconName").value_or("") + ".png");
  };
  const auto first_picture = picture_file();
  EXPECT_EQ(first_picture.parent_path(), dir_.path() / "tray");
  EXPECT_TRUE(std::filesystem::exists(first_picture)) << first_picture;

  using Lines = std::vector<std::string>;
  ASSERT_TRUE(eventually([&] { return watcher.labels(item) == Lines{"Open Tolvex", "-", "(off) Not Now", "Quit Tolvex"}; },
                         10s))
      << joined(watcher.labels(item));
  auto entries = watcher.menu(item);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_TRUE(watcher.click(item, entries->at(3).id).has_value());
  ASSERT_TRUE(eventually([&] { return seen_.count("tray quit") == 1; }, 10s)) << joined(seen_.lines());

  // A new menu and picture reach the watcher through the same item.
  TrayMenu next;
  ASSERT_TRUE(next.add_item("stop", "Stop Recording"));
  on_main([&] {
    ASSERT_TRUE(icon->set_menu(next).has_value());
    ASSERT_TRUE(icon->set_picture(picture(100)).has_value());
  });
  ASSERT_TRUE(eventually([&] { return watcher.labels(item) == Lines{"Stop Recording"}; }, 10s))
      << joined(watcher.labels(item));
  ASSERT_TRUE(eventually([&] { return picture_file() != first_picture; }, 10s));
  EXPECT_TRUE(std::filesystem::exists(picture_file())) << picture_file();
  entries = watcher.menu(item);
  ASSERT_TRUE(entries.has_value());
  ASSERT_TRUE(watcher.click(item, entries->at(0).id).has_value());
  ASSERT_TRUE(eventually([&] { return seen_.count("tray stop") == 1; }, 10s)) << joined(seen_.lines());
  // The indicator registers again on a new menu: the watcher still lists the one item.
  EXPECT_EQ(watcher.items(), std::vector<std::string>{item});

  on_main([&] { icon.reset(); });
  EXPECT_TRUE(eventually([&] { return watcher.property(item, "Status").value_or("") != "Active"; }, 10s));
}

TEST_F(GtkBackendTest, WithoutAWatcherTheTrayWarnsOnceAndTheIconShowsWhileOneRuns) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
  tolvex::testing::LogCapture log;
  start({});
  TrayMenu menu;
  ASSERT_TRUE(menu.add_item("quit", "Quit Tolvex"));
  std::vector<std::unique_ptr<TrayIcon>> icons;
  on_main([&] {
    for (const char* id : {"tolvex-one", "tolvex-two"}) {
      auto built = backend_->tray().build({.id = id, .tooltip = "Tolvex", .picture = picture(50), .menu = menu});
      ASSERT_TRUE(built.has_value()) << built.error().message();
      icons.push_back(std::move(*built));
    }
  });
  EXPECT_EQ(log.count("no StatusNotifierWatcher on the session bus: the tray icon is not shown until one starts"), 1U)
      << joined(log.lines());
  EXPECT_FALSE(backend_->tray().icons_shown());

  {
    tolvex::testing::StatusNotifierWatcher watcher(bus_.address());
    ASSERT_TRUE(eventually([&] { return watcher.items().size() == 2; }, 10s));
    EXPECT_TRUE(eventually([&] { return backend_->tray().icons_shown(); }, 10s));
    EXPECT_EQ(watcher.labels(watcher.items()[0]), std::vector<std::string>{"Quit Tolvex"});
  }
  // The tray follows the watcher's name: gone with the watcher.
  EXPECT_TRUE(eventually([&] { return !backend_->tray().icons_shown(); }, 10s));
  on_main([&] { icons.clear(); });
}

// Runs an X tool against the test's display; its output (none when it failed).
std::optional<std::string> x_tool(const tolvex::testing::XSession& x, const std::filesystem::path& dir, std::vector<std::string> argv) {
  static int n = 0;
  const auto out = dir / ("x-tool-" + std::to_string(++n) + ".txt");
  tolvex::testing::ChildProcess tool(std::move(argv), {"DISPLAY=" + x.display()}, out);
  if (tool.wait_exit() != 0) return std::nullopt;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(GtkBackendTest, AMessageDialogAnswersThePressedButtonAndEndsWithTheBackend) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
  start({});
  const auto ask = [&](std::string title) {
    return std::async(std::launch::async, [this, title] {
      return backend_->message_dialog({.title = title,
                                       .message = "A recording is running.",
                                       .kind = platform::MessageKind::warning,
                                       .buttons = {"Stay", "Leave_Now"}});
    });
  };
  // The dialog's window, once shown, gets the keys.
  const auto press = [&](const std::string& title, const std::string& key) {
    const std::string id = tolvex::testing::x_window_id("^" + title + "$", x_.client_environment(), dir_.path());
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(x_tool(x_, dir_.path(), {"/usr/bin/xdotool", "windowfocus", "--sync", id, "key", key}).has_value());
  };

  // Return presses the first (default) button; closing answers the last one's label as given.
  auto first = ask("First");
  press("First", "Return");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().value_or("<error>"), "Stay");
  auto second = ask("Second");
  press("Second", "Escape");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get().value_or("<error>"), "Leave_Now");

  Result<std::string> on_main_thread = std::string();
  on_main([&] { on_main_thread = backend_->message_dialog({.title = "Main", .message = "No."}); });
  ASSERT_FALSE(on_main_thread.has_value());
  EXPECT_EQ(on_main_thread.error().message(), "message dialogs cannot wait on the main thread");

  // A dialog still open when the program ends does not hold its caller.
  auto third = ask("Third");
  ASSERT_TRUE(x_tool(x_, dir_.path(), {"/usr/bin/xdotool", "search", "--sync", "--name", "^Third$"}).has_value());
  app_->exit(0);
  main_.join();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  auto ended = third.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "the message dialog was closed: the program is ending");
}

}  // namespace
}  // namespace tolvex::host
