/*
 * Asks logind over the system bus to hold off idle or sleep, and passes its sleep notices to a
 * handler. A request makes one blocking Inhibit call on a connection of its own and wraps the
 * returned descriptor, so the request lasts as long as that object. A subscription runs a private
 * main context on its own thread, and the handler is called on that thread. Starting it waits
 * until the thread has subscribed or failed; destroying it stops the loop and joins the thread
 * before the context is released.
 */
#include "platform/linux/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include "platform/linux/detail/dbus_bus.h"
#include "runtime/threads.h"

namespace tolvex::platform::linux_impl {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";

// The configured address wins, then the environment. A variable that is set but empty counts as
// unset.
std::string system_bus_address(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultSystemBus;
}

// The descriptor logind handed out; closing it ends the request.
class InhibitorFd final : public PowerRequest {
 public:
  // Takes ownership of an open descriptor; request() has ruled out negative values before it gets
  // here.
  explicit InhibitorFd(int fd) : fd_(fd) {}
  ~InhibitorFd() override { ::close(fd_); }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  InhibitorFd(const InhibitorFd&) = delete;
  InhibitorFd& operator=(const InhibitorFd&) = delete;

 private:
  int fd_;
};

// A connection served by its own thread and main context, which receives
// PrepareForSleep and hands it to the handler.
class LogindSubscription final : public SleepSubscription {
 public:
  LogindSubscription() = default;
  LogindSubscription(const LogindSubscription&) = delete;
  LogindSubscription& operator=(const LogindSubscription&) = delete;

  // The handler, context and loop are set before the thread starts, so it reads them without a
  // lock. The promise lives in this stack frame, so the thread must not touch it after setting it.
  Result<void> start(const std::string& address, std::function<void(bool)> handler) {
    handler_ = std::move(handler);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<Result<void>> ready;
    auto connected = ready.get_future();
    thread_ = std::thread([this, address, &ready] {
      runtime::name_this_thread("logind-watch");
      // GDBus delivers signals to the context that is the thread's default at the time of
      // subscribing. Without this push they would go to the global context, which this thread does
      // not run.
      g_main_context_push_thread_default(context_);
      auto bus = connect_bus(address);
      if (!bus) {
        g_main_context_pop_thread_default(context_);
        ready.set_value(std::unexpected(bus.error()));
        return;
      }
      const guint id = g_dbus_connection_signal_subscribe(bus->get(), kLogindName, kLogindManager, "PrepareForSleep",
                                                          kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &LogindSubscription::on_signal, this, nullptr);
      ready.set_value({});
      g_main_loop_run(loop_);
      // Done on the subscribing thread while the destructor still waits in join, so no callback
      // can reach a destroyed object.
      g_dbus_connection_signal_unsubscribe(bus->get(), id);
      bus->reset();
      // Let the connection's own clean-up run in this context before it goes.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    auto result = connected.get();
    if (!result) {
      thread_.join();
      thread_ = {};
    }
    return result;
  }

  // Must not run on the watching thread, for instance from inside the handler, because join would
  // then wait for itself.
  ~LogindSubscription() override {
    if (thread_.joinable()) {
      // The quit is posted to the context instead of called directly: g_main_loop_run marks the
      // loop as running when it begins, so a direct quit that came just before it would be lost.
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
  }

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    // g_variant_get needs a matching type, so a signal with another payload is dropped here.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    // The "b" format writes a gboolean, which is an int, so a C++ bool would be too small to
    // receive it.
    gboolean going = FALSE;
    g_variant_get(parameters, "(b)", &going);
    static_cast<LogindSubscription*>(self)->handler_(going != FALSE);
  }

  std::function<void(bool)> handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

class LogindPower final : public Power {
 public:
  explicit LogindPower(LogindPowerOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<PowerRequest>> request(InhibitKind kind, const std::string& who,
                                                const std::string& why) override {
    auto bus = connect_bus(system_bus_address(options_.bus_address));
    if (!bus) return std::unexpected(bus.error());
    // Idle is blocked outright, while any other kind only delays sleep, which logind limits in
    // time.
    const char* what = kind == InhibitKind::Idle ? "idle" : "sleep";
    const char* mode = kind == InhibitKind::Idle ? "block" : "delay";
    GUnixFDList* out_fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus->get(), kLogindName, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", what, who.c_str(), why.c_str(), mode), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(options_.call_timeout.count()), nullptr, &out_fds, nullptr, &error);
    if (reply == nullptr) return fail(take_gerror(error, "Inhibit failed"));
    // The reply holds an index into the descriptor list that came with it, not the descriptor
    // itself.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (out_fds != nullptr) {
      // The list hands out a duplicate, so releasing the list leaves this descriptor open and
      // owned here.
      fd = g_unix_fd_list_get(out_fds, index, &error);
      g_object_unref(out_fds);
    }
    if (fd < 0) return fail(take_gerror(error, "Inhibit handed back no descriptor"));
    return std::make_unique<InhibitorFd>(fd);
  }

  Result<std::unique_ptr<SleepSubscription>> subscribe(std::function<void(bool)> handler) override {
    auto subscription = std::make_unique<LogindSubscription>();
    if (auto started = subscription->start(system_bus_address(options_.bus_address), std::move(handler)); !started) {
      return std::unexpected(started.error());
    }
    return subscription;
  }

 private:
  LogindPowerOptions options_;
};

}  // namespace

std::shared_ptr<Power> make_logind_power(LogindPowerOptions options) {
  return std::make_shared<LogindPower>(std::move(options));
}

}  // namespace tolvex::platform::linux_impl
