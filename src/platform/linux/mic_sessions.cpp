#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/detection_layers.h"

namespace tolvex::platform::linux_impl {

namespace {

// A request that makes no progress for this many polls of 100 ms fails (a
// server that hangs must not hold the reading thread).
constexpr int kIdlePolls = 20;
constexpr int kPollMicroseconds = 100'000;
// After a failed connection the next attempt waits for the server's socket to
// change (a server that starts makes it anew), or for this many calls, in
// case a server that hung answers again on the same socket.
constexpr int kCallsBetweenBlindAttempts = 60;

std::atomic<std::uint64_t> g_connection_attempts{0};

// The local socket a client without a configured address connects to: the
// path of PULSE_SERVER when it names one ("unix:/path" or "/path"), else
// PULSE_RUNTIME_PATH's or XDG_RUNTIME_DIR's "native" socket. None for a
// network address or an unknown place (those are tried at every call).
std::optional<std::string> server_socket_path() {
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') {
    std::string_view text(server);
    if (text.starts_with("unix:")) text.remove_prefix(5);
    if (!text.starts_with('/') || text.find(' ') != std::string_view::npos) return std::nullopt;
    return std::string(text);
  }
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime != nullptr && *runtime == '/') {
    return std::string(runtime) + "/native";
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return std::string(runtime) + "/pulse/native";
  }
  return std::nullopt;
}

// What identifies one socket file: a new server's socket differs in inode or
// change time; an absent one is all zeros.
struct SocketIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  long long changed_ns = 0;
  friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
};

std::optional<SocketIdentity> socket_identity() {
  auto path = server_socket_path();
  if (!path) return std::nullopt;
  SocketIdentity identity{.path = *path};
  struct stat info {};
  if (::stat(path->c_str(), &info) == 0) {
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.changed_ns = static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000LL + info.st_ctim.tv_nsec;
  }
  return identity;
}

struct SourceOutput {
  std::uint32_t source = 0;
  std::uint32_t pid = 0;
  bool corked = false;
};

class PulseMicSessions final : public MicSessions {
 public:
  ~PulseMicSessions() override {
    drop_connection();
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  Result<void> thread_init() override { return {}; }

  Result<std::vector<std::string>> capture_endpoints() override {
    if (auto connected = connect(); !connected) return fail(connected.error());
    // The sources are listed again only after the server announced a change
    // of them (a subscription made with the connection); the source-outputs
    // every time. Both requests are on the wire before the first answer is
    // awaited.
    struct Sources {
      std::vector<std::uint32_t> indexes;
      bool done = false;
      bool failed = false;
    } sources;
    pa_operation* list = nullptr;
    if (sources_changed_) {
      sources_changed_ = false;
      list = pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* info, int eol, void* user) {
            auto* s = static_cast<Sources*>(user);
            if (eol != 0) {
              s->done = true;
              s->failed = eol < 0;
              return;
            }
            if (info->monitor_of_sink == PA_INVALID_INDEX) s->indexes.push_back(info->index);
          },
          &sources);
      if (list == nullptr) return request_failed("listing the sources failed");
    }
    struct Outputs {
      std::vector<SourceOutput> items;
      bool done = false;
      bool failed = false;
    } outputs;
    auto* output_list = pa_context_get_source_output_info_list(
        context_,
        [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
          auto* o = static_cast<Outputs*>(user);
          if (eol != 0) {
            o->done = true;
            o->failed = eol < 0;
            return;
          }
          const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
          if (pid_text == nullptr) return;
          const std::string_view text(pid_text);
          std::uint32_t pid = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
          if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return;
          o->items.push_back({info->source, pid, info->corked != 0});
        },
        &outputs);
    if (list != nullptr) {
      if (!wait(list, sources.done) || sources.failed) {
        if (output_list != nullptr) {
          pa_operation_cancel(output_list);
          pa_operation_unref(output_list);
        }
        return request_failed("listing the sources failed");
      }
      endpoints_.clear();
      for (auto index : sources.indexes) endpoints_.push_back(std::to_string(index));
    }
    if (!wait(output_list, outputs.done) || outputs.failed) return request_failed("listing the source outputs failed");
    outputs_ = std::move(outputs.items);
    return endpoints_;
  }

  Result<std::vector<MicSession>> endpoint_sessions(const std::string& endpoint) override {
    std::vector<MicSession> sessions;
    for (const auto& output : outputs_) {
      if (std::to_string(output.source) != endpoint) continue;
      sessions.push_back({output.pid, output.corked ? MicSessionState::Inactive : MicSessionState::Active});
    }
    return sessions;
  }

 private:
  Result<void> connect() {
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    drop_connection();
    // While no server answers, a call costs one stat of its socket, not a
    // connection attempt; a server that (re)creates its socket is tried at once.
    if (failure_) {
      auto now = socket_identity();
      if (now && failed_socket_ && *now == *failed_socket_ && ++calls_since_attempt_ < kCallsBetweenBlindAttempts) {
        return fail(*failure_);
      }
    }
    auto connected = attempt_connection();
    if (connected) {
      failure_.reset();
      failed_socket_.reset();
    } else {
      failure_ = connected.error().message();
      failed_socket_ = socket_identity();
      calls_since_attempt_ = 0;
    }
    return connected;
  }

  Result<void> attempt_connection() {
    g_connection_attempts.fetch_add(1, std::memory_order_relaxed);
    if (loop_ == nullptr) loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return fail("cannot create the sound server loop");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "tolvex-meeting-detector");
    if (context_ == nullptr) return fail("cannot create a sound server context");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return request_failed("cannot connect to the sound server");
    }
    int idle = 0;
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state) || idle >= kIdlePolls) return request_failed("cannot connect to the sound server");
      idle = iterate() ? 0 : idle + 1;
    }
    sources_changed_ = true;
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE) {
            *static_cast<bool*>(user) = true;
          }
        },
        &sources_changed_);
    bool subscribed = false;
    auto* subscription = pa_context_subscribe(
        context_, PA_SUBSCRIPTION_MASK_SOURCE, [](pa_context*, int, void* user) { *static_cast<bool*>(user) = true; },
        &subscribed);
    if (!wait(subscription, subscribed)) return request_failed("cannot follow the sound server's sources");
    return {};
  }

  // Runs the loop until `done` or the operation ends; false on a broken
  // connection or a request that makes no progress.
  Result<void> wait(pa_operation* operation, const bool& done) {
    if (operation == nullptr) return fail("request refused");
    int idle = 0;
    bool ok = true;
    while (!done && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || idle >= kIdlePolls) {
        ok = false;
        break;
      }
      idle = iterate() ? 0 : idle + 1;
    }
    if (!ok) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!ok || !done) return fail("request did not finish");
    return {};
  }

  // One poll of at most 100 ms; true when something was dispatched.
  bool iterate() {
    if (pa_mainloop_prepare(loop_, kPollMicroseconds) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) > 0;
  }

  std::unexpected<Error> request_failed(std::string_view what) {
    std::string text(what);
    if (context_ != nullptr) text += std::string(": ") + pa_strerror(pa_context_errno(context_));
    drop_connection();
    return fail(std::move(text));
  }

  void drop_connection() {
    outputs_.clear();
    endpoints_.clear();
    sources_changed_ = true;
    if (context_ == nullptr) return;
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<SourceOutput> outputs_;  // of the last enumeration
  std::vector<std::string> endpoints_;  // the sources as last listed
  bool sources_changed_ = true;         // set by the subscription
  std::optional<std::string> failure_;  // the last connection attempt's error, while it stands
  std::optional<SocketIdentity> failed_socket_;  // the server's socket at that attempt
  int calls_since_attempt_ = 0;
};

}  // namespace

std::shared_ptr<MicSessions> pulse_mic_sessions() { return std::make_shared<PulseMicSessions>(); }

std::uint64_t pulse_connection_attempts() { return g_connection_attempts.load(std::memory_order_relaxed); }

}  // namespace tolvex::platform::linux_impl
