// The Linux opener, file chooser and shortcut backend against real
// processes: a fake xdg-open on PATH, and a private bus with a fake portal
// and file manager.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/linux/global_shortcuts.h"
#include "platform/linux/opener.h"
#include "platform/linux/portal_dialogs.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;

using tolvex::testing::eventually;
using namespace std::chrono_literals;

// Puts a folder in front of PATH for the test's lifetime.
class PathPrefix {
 public:
  explicit PathPrefix(const fs::path& folder) {
    // The value is copied into old_ before setenv runs, because setenv may invalidate the pointer
    // that getenv returned.
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", (folder.string() + ":" + old_).c_str(), 1);
  }
  // Puts back the PATH seen at construction, so nested prefixes must go in the reverse of the
  // order they came.
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A fake xdg-open that writes each call's arguments, one a line after their
// count, to calls/<pid> (through a temporary name, so a file seen is complete).
class FakeXdgOpen {
 public:
  // The members are set up before this body runs, so `bin` is on PATH before it exists. That does
  // not matter as long as the fake is complete when an opener looks for xdg-open.
  FakeXdgOpen() {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(calls());
    auto script = dir_.path() / "bin" / "xdg-open";
    // The temporary stream closes the script at the end of this statement; a file still open for
    // writing cannot be executed. `$$` is the shell's process id, which keeps calls running at the
    // same time in separate files.
    std::ofstream(script) << "#!/bin/sh\n"
                             "out='" + calls().string() + "'/$$\n"
                             "printf '%s\\n' \"$#\" \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  [[nodiscard]] fs::path calls() const { return dir_.path() / "calls"; }
  // Each finished call's argument lines (count first), sorted.
  [[nodiscard]] std::vector<std::string> recorded() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(calls())) {
      // A call still being written has just its .tmp file. It is passed over and counted once the
      // rename has happened.
      if (entry.path().extension() == ".tmp") continue;
      auto text = read_file(entry.path());
      if (text) out.push_back(*text);
    }
    // Neither the order of a folder's entries nor the process ids say which call came first, so
    // sorting gives the tests a fixed order to compare.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testing::TempDir dir_;
  // Must stay below dir_, whose path it reads. Destruction runs the other way round, so PATH is
  // restored before the folder is deleted.
  PathPrefix path_{dir_.path() / "bin"};
};

TEST(XdgOpener, StartsXdgOpenWithTheTargetAsOneArgument) {
  FakeXdgOpen fake;
  // Nothing listens at this address, which keeps the test off the user's own bus and forces the
  // fallback of `reveal` checked below.
  auto owned = linux_impl::make_xdg_opener({.bus_address = "unix:path=/nonexistent/tolvex-bus"});
  Opener& opener = *owned;
  ASSERT_TRUE(opener.open("/home/u/My Recordings/meeting 1.wav"));
  // The test polls because `open` may answer before the script has finished writing its record.
  ASSERT_TRUE(eventually([&] { return fake.recorded().size() == 1; }));
  // The leading 1 is the argument count: had the path been split at its spaces, the count would be
  // higher.
  EXPECT_EQ(fake.recorded(), std::vector<std::string>{"1\n/home/u/My Recordings/meeting 1.wav\n"});

  // xdg-open would read a target like this as an option, so it is refused, as is an empty one. The
  // count of 3 further down also shows that neither started the program.
  EXPECT_FALSE(opener.open("--help"));
  EXPECT_FALSE(opener.open(""));

  // Without a file manager on the bus, reveal opens each distinct folder.
  std::vector<fs::path> items = {"/a/b c/x.wav", "/a/b c/y.wav", "/d/z.txt"};
  ASSERT_TRUE(opener.reveal(items));
  // One record from `open` and two from `reveal`: the two files in "/a/b c" share one call, and
  // "/d" has its own.
  ASSERT_TRUE(eventually([&] { return fake.recorded().size() == 3; }));
  EXPECT_EQ(fake.recorded(),
            (std::vector<std::string>{"1\n/a/b c\n", "1\n/d\n", "1\n/home/u/My Recordings/meeting 1.wav\n"}));
  std::vector<fs::path> relative = {"x.wav"};
  EXPECT_FALSE(opener.reveal(relative));
}

// What `open` answers by how xdg-open ends: at once with 0, at once with
// another status (no handler, a browser that would not start), or not within
// the wait (a handler that stays, as a browser started in the foreground does).
TEST(XdgOpener, AnXdgOpenThatFailsAtOnceIsAnErrorAndOneStillRunningHasHandedOver) {
  testing::TempDir dir;
  struct Case {
    const char* body;
    bool opened;
  };
  // The four bodies are a clean exit, an error status, a death by signal that leaves no exit
  // status, and a program that outlasts the 300 ms wait. The last counts as opened.
  for (const Case& c : {Case{"exit 0", true}, Case{"exit 3", false}, Case{"kill -9 $$", false},
                        Case{"exec sleep 2", true}}) {
    SCOPED_TRACE(c.body);
    const auto script = dir.path() / "xdg-open";
    fs::remove(script);
    std::ofstream(script) << "#!/bin/sh\n" << c.body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    // The full path given here is started directly, so this test needs no change to PATH.
    auto owned = linux_impl::make_xdg_opener({.program = script.string(), .hand_over_wait = 300ms});
    auto r = owned->open("https://example.com/signin");
    EXPECT_EQ(r.has_value(), c.opened) << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_NE(r.error().message().find("could not open https://example.com/signin"), std::string::npos);
    }
  }
}

// What xdg-open and the handler it starts write goes nowhere: a browser that cannot hand a
// sign-in link back prints it, tokens and all, and our own output is the log.
TEST(XdgOpener, WhatTheHandlerWritesReachesNeitherOurOutputNorOurErrors) {
  testing::TempDir dir;
  const auto script = dir.path() / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\necho \"out: $1\"\necho \"err: $1\" >&2\n";
  fs::permissions(script, fs::perms::owner_all);
  const auto captured = dir.path() / "ours.txt";
  // Flushes what this process has buffered so far to the real output; otherwise it would land in
  // the captured file and fail the comparison.
  std::fflush(nullptr);
  // Copies of the real descriptors, so that they can be put back once dup2 has replaced them.
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  const int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(sink, 0);
  ::dup2(sink, STDOUT_FILENO);
  ::dup2(sink, STDERR_FILENO);
  // The script ends at once, so with this long wait `open` returns after it has finished, and
  // whatever it wrote is already in place when the file is compared.
  auto owned = linux_impl::make_xdg_opener({.program = script.string(), .hand_over_wait = 10s});
  auto r = owned->open("tolvex://auth/callback?access_token=secret");
  // Flushed once more while the redirection holds, so that anything the opener itself printed
  // counts against it too.
  std::fflush(nullptr);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  for (int fd : {sink, saved_out, saved_err}) ::close(fd);
  // Checked after the real output is back, since a failure reported earlier would have gone into
  // the captured file.
  ASSERT_TRUE(r) << r.error().message();
  // An unreadable file becomes "?" and fails, where an empty fallback would pass unnoticed.
  EXPECT_EQ(read_file(captured).value_or("?"), "");
}

TEST(XdgOpener, MissingProgramIsAnError) {
  auto owned = linux_impl::make_xdg_opener({.program = "/nonexistent/xdg-open"});
  Opener& opener = *owned;
  auto r = opener.open("https://example.com");
  ASSERT_FALSE(r);
  // `rfind` with position 0 is a test for a prefix; the system's own reason follows it.
  EXPECT_EQ(r.error().message().rfind("cannot start /nonexistent/xdg-open: ", 0), 0u) << r.error().message();
}

// ---- a private bus with a fake portal and file manager ---------------------

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

using tolvex::testing::PrivateBus;

// Owns org.freedesktop.portal.Desktop and org.freedesktop.FileManager1 on
// its own thread. Each chooser call is answered with the next scripted
// response (code and URIs) as the Response signal of its request.
class FakeDesktop {
 public:
  struct Response {
    // 0 means the user chose, 1 that they cancelled, and 2 that the dialog ended some other way.
    std::uint32_t code = 0;
    std::vector<std::string> uris;
  };
  struct Call {
    std::string method;
    std::string title;
    // The values are kept as GVariant prints them, so strings carry quotes and byte strings look
    // like b'/home/u'. The tests compare that form.
    std::map<std::string, std::string> options;  // printed values
  };

  // The thread connects, registers the objects and asks for the names, and the constructor waits
  // for it, so a test never calls a portal that is not up yet. `ready` can be captured by
  // reference because of that wait.
  explicit FakeDesktop(const std::string& address) {
    std::promise<void> ready;
    thread_ = std::thread([this, address, &ready] {
      // GDBus delivers calls in the context that is the thread's default at registration. This
      // must therefore come before the objects are registered, or on_call would not run in this
      // thread's loop.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      EXPECT_NE(bus_, nullptr) << (error != nullptr ? error->message : "");
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeDesktop::on_call, nullptr, nullptr, {}};
      // The indexes follow the order of the interfaces in kIntrospection: 0 is the file chooser
      // and 1 the file manager. Reordering the XML means changing both registrations.
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[1], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // The names are asked for after the objects are in place, so a client that finds a name also
      // finds its methods.
      for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.FileManager1"}) {
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name, 4U), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
      }
      // Set before the promise is fulfilled, because the destructor hands this loop over to be
      // quit.
      loop_ = g_main_loop_new(context_, FALSE);
      ready.set_value();
      g_main_loop_run(loop_);
      g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }
  ~FakeDesktop() {
    g_main_context_invoke(
        context_, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        loop_);
    // The thread uses the loop and the context until its run ends, so it is joined before either
    // is released.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Responses are used in the order they were added, one per chooser call, so each must be
  // scripted before the call it answers.
  void script(Response response) {
    std::lock_guard lock(mutex_);
    responses_.push_back(std::move(response));
  }
  // Returns a copy made under the lock, as the bus thread may be adding to the list.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Serves both interfaces on the bus thread and tells them apart by method name: ShowItems is
  // recorded and answered at once, while a chooser call gets a request handle first and its result
  // as a signal.
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeDesktop*>(data);
    Call call{method, {}, {}};
    if (std::string_view(method) == "ShowItems") {
      GVariant* uris = g_variant_get_child_value(parameters, 0);
      gchar* printed = g_variant_print(uris, FALSE);
      call.options["uris"] = printed;
      g_free(printed);
      g_variant_unref(uris);
      {
        // Recorded before the reply goes out, so a caller that has its answer finds the call in
        // calls() without polling.
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(std::move(call));
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariantIter* options = nullptr;
    // `&s` borrows the strings from `parameters`, so they are not freed; the iterator is allocated
    // and is freed after the loop. OpenFile and SaveFile share this signature.
    g_variant_get(parameters, "(&s&sa{sv})", &parent, &title, &options);
    call.title = title;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(options, "{&sv}", &key, &value)) {
      gchar* printed = g_variant_print(value, FALSE);
      call.options[key] = printed;
      g_free(printed);
      g_variant_unref(value);
    }
    g_variant_iter_free(options);
    // The client must send a handle_token, since its path is built from it and the quotes are cut
    // off by position.
    std::string token = call.options["handle_token"];
    token = token.substr(1, token.size() - 2);  // printed with quotes
    // Skips the leading colon of the unique name: sender ":1.7" with token "t1" gives a handle
    // ending in "/request/1_7/t1". The client can work out the same path and listen there before
    // it calls.
    std::string unique = sender + 1;
    for (char& c : unique) {
      if (c == '.') c = '_';
    }
    std::string handle = "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
    Response response;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
      // With nothing scripted the default response stands: code 0 and no URIs.
      if (!self->responses_.empty()) {
        response = self->responses_.front();
        self->responses_.erase(self->responses_.begin());
      }
    }
    // Sent before the signal on the same connection, so the client has the handle by the time the
    // Response arrives.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& uri : response.uris) g_variant_builder_add(&uris, "s", uri.c_str());
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
    // Addressed to the caller alone. The `uris` entry is there even for a cancelled dialog, as an
    // empty list.
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response.code, &results), nullptr);
  }

  // Created before the constructor's body starts the thread, which uses it at once.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Response> responses_;
  std::vector<Call> calls_;
};

TEST(PortalDialogs, ChoosesThroughThePortal) {
  PrivateBus bus;
  FakeDesktop desktop(bus.address());
  auto owned = linux_impl::make_portal_dialogs({.bus_address = bus.address()});
  Dialogs& dialogs = *owned;

  // The URI is percent-encoded, and the path expected below has its space back.
  desktop.script({0, {"file:///home/u/My%20Recordings"}});
  auto folder = dialogs.open({.title = "Recording folder", .default_path = fs::path("/home/u"), .directory = true});
  ASSERT_TRUE(folder) << folder.error().message();
  ASSERT_TRUE(*folder);
  EXPECT_EQ(**folder, std::vector<fs::path>{"/home/u/My Recordings"});

  desktop.script({0, {"file:///a/x.wav", "file:///a/y.wav"}});
  auto files = dialogs.open({.filters = {{"Audio", {"wav", "mp3"}}}, .multiple = true});
  ASSERT_TRUE(files && *files);
  EXPECT_EQ(**files, (std::vector<fs::path>{"/a/x.wav", "/a/y.wav"}));

  desktop.script({1, {}});
  auto cancelled = dialogs.save({.title = "Save report", .default_path = fs::path("/home/u/report.pdf")});
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  // The outer result holds a failure and the inner one the choice, so cancelling is a success with
  // nothing in it.
  EXPECT_FALSE(*cancelled);

  desktop.script({0, {"file:///home/u/out.pdf"}});
  auto saved = dialogs.save({});
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, fs::path("/home/u/out.pdf"));

  // A choice that is not a local file is an error, and so is code 2 below; neither is passed off
  // as a cancel.
  desktop.script({0, {"https://example.com/remote"}});
  EXPECT_FALSE(dialogs.open({}));
  desktop.script({2, {}});
  EXPECT_FALSE(dialogs.open({}));

  auto calls = desktop.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].method, "OpenFile");
  EXPECT_EQ(calls[0].title, "Recording folder");
  EXPECT_EQ(calls[0].options["directory"], "true");
  EXPECT_EQ(calls[0].options["multiple"], "false");
  EXPECT_EQ(calls[0].options["current_folder"], "b'/home/u'");
  // Each extension becomes a glob pattern, "wav" turning into '*.wav', under the label of its
  // filter.
  EXPECT_EQ(calls[1].options["filters"], "[('Audio', [(0, '*.wav'), (0, '*.mp3')])]");
  EXPECT_EQ(calls[2].method, "SaveFile");
  // Saving splits the default path /home/u/report.pdf into a name and a folder, where opening a
  // folder passes the path whole.
  EXPECT_EQ(calls[2].options["current_name"], "'report.pdf'");
  EXPECT_EQ(calls[2].options["current_folder"], "b'/home/u'");

  auto message = dialogs.message({.message = "Quit?"});
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().message(), "message dialogs need the windowed backend");
}

TEST(PortalDialogs, NoPortalIsAClearError) {
  PrivateBus bus;  // nobody owns the portal's name here
  // Two ways to be without a portal: a running bus where nobody owns the name, and no bus at all.
  // Both must start with the same message.
  for (const auto& address : {bus.address(), std::string("unix:path=/nonexistent/tolvex-bus")}) {
    SCOPED_TRACE(address);
    auto owned = linux_impl::make_portal_dialogs({.bus_address = address});
    Dialogs& dialogs = *owned;
    auto r = dialogs.open({.directory = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("no file chooser available: the desktop portal cannot be reached (", 0), 0u)
        << r.error().message();
  }
}

TEST(XdgOpener, RevealAsksTheFileManager) {
  PrivateBus bus;
  FakeDesktop desktop(bus.address());
  // Put on PATH to show that the fallback stays unused when a file manager answers.
  FakeXdgOpen fake;
  auto owned = linux_impl::make_xdg_opener({.bus_address = bus.address()});
  Opener& opener = *owned;
  std::vector<fs::path> items = {"/a/b c/x.wav"};
  ASSERT_TRUE(opener.reveal(items));
  auto calls = desktop.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].options["uris"], "['file:///a/b%20c/x.wav']");
  EXPECT_TRUE(fake.recorded().empty());
}

TEST(WindowKeyShortcuts, ReportsOnlyRegisteredKeys) {
  linux_impl::WindowKeyShortcuts backend;
  std::vector<std::string> seen;
  backend.set_listener([&](const Shortcut& s, ShortcutState state) {
    seen.push_back(s.text() + (state == ShortcutState::pressed ? " down" : " up"));
  });
  auto ctrl_w = *parse_shortcut("Ctrl+W");
  EXPECT_FALSE(backend.key_event(ctrl_w, ShortcutState::pressed));
  ASSERT_TRUE(backend.register_shortcut(ctrl_w));
  EXPECT_FALSE(backend.register_shortcut(ctrl_w));
  EXPECT_TRUE(backend.key_event(ctrl_w, ShortcutState::pressed));
  EXPECT_TRUE(backend.key_event(ctrl_w, ShortcutState::released));
  // The modifiers must match exactly: the added Shift makes this another shortcut, which is not
  // registered.
  EXPECT_FALSE(backend.key_event(*parse_shortcut("Ctrl+Shift+W"), ShortcutState::pressed));
  ASSERT_TRUE(backend.unregister_shortcut(ctrl_w));
  EXPECT_FALSE(backend.unregister_shortcut(ctrl_w));
  EXPECT_FALSE(backend.key_event(ctrl_w, ShortcutState::pressed));
  // Of five key events just the two made while Ctrl+W was registered reached the listener.
  EXPECT_EQ(seen, (std::vector<std::string>{"Ctrl+W down", "Ctrl+W up"}));
}

}  // namespace
}  // namespace tolvex::platform
