#include "platform/linux/audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "runtime/clock.h"

namespace tolvex::platform::linux_impl {

namespace {

// The sound server's lines go to their own target.
constexpr std::string_view kLogTarget = "pulse";
// The fragment a capture stream asks for. The server sets a source's (and a
// monitored sink's) latency to the smallest fragment its recording streams
// ask for, so this is also how often the device wakes the server and the
// stream's main loop: 40 ms is 25 deliveries a second (10 ms would be 100).
// The processor waits for a source's samples (up to its stall bound), and
// each fragment's latency is read as it arrives, so the echo path's delay
// does not depend on the fragment's length.
constexpr pa_usec_t kFragmentUsec = 40'000;

// How old the newest sample of each fragment a capture stream delivers is,
// steadied. The stream's own latency (`pa_stream_get_latency`) is not used:
// it extrapolates the latest timing update, which the automatic updates make
// up to 1.5 s apart, as if the samples flowed evenly, where they come in
// blocks of the device's period, so each update reads the latency anywhere
// within a block (on the sound-server echo fixture 1.6 or 15.6 ms by the
// update, then drifting by up to 20 ms between updates), and each misreading
// moved the echo path's delay given to the canceller.
//
// Instead, since the samples follow one clock, the time at which sample 0
// would have arrived (a fragment's arrival less its samples so far) is least
// when a fragment went out as soon as the server read it: the least of the
// last two seconds is the steady base, and a fragment's lateness beyond it
// is its own delivery delay. At that moment the source holds the least it
// holds (a microphone: nothing yet read) and the output whose monitor it is
// the most (what the monitor handed on and the output has yet to play), so
// the base's age is the least source latency of the last two seconds' timing
// updates less the greatest output latency. Updates that were there before
// the first fragment are left out: they show the output's latency before
// the stream's own fragment size took effect (324 ms for 5 ms on the
// loopback fixture).
class CaptureAge {
 public:
  void on_timing(runtime::Instant now, const timeval& stamp, std::int64_t source_us, std::int64_t sink_us) {
    if (stamp.tv_sec == last_timing_.tv_sec && stamp.tv_usec == last_timing_.tv_usec) return;
    last_timing_ = stamp;
    if (frames_ == 0) return;
    timings_[next_timing_++ % kTimings] = {now, source_us, sink_us};
  }

  // A fragment of `frames` samples arrived at `now`; none until a timing
  // update has come after the first fragment.
  std::optional<std::chrono::microseconds> on_fragment(runtime::Instant now, std::size_t frames,
                                                       std::uint32_t rate_hz) {
    frames_ += frames;
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const auto base_us = now_us - static_cast<std::int64_t>(frames_ * 1'000'000 / rate_hz);
    const std::int64_t bucket = now_us / kBucketUs;
    Bucket& b = buckets_[static_cast<std::size_t>(bucket % kBuckets)];
    if (b.id != bucket) b = {bucket, base_us};
    b.least_us = std::min(b.least_us, base_us);
    std::int64_t least = base_us;
    for (const Bucket& other : buckets_) {
      if (other.id > bucket - kBuckets) least = std::min(least, other.least_us);
    }
    if (next_timing_ == 0) return std::nullopt;
    // The latest update always counts, the others while they are recent.
    const Timing& latest = timings_[(next_timing_ - 1) % kTimings];
    std::int64_t source = latest.source_us;
    std::int64_t sink = latest.sink_us;
    for (std::size_t i = 0; i < std::min<std::uint64_t>(next_timing_, kTimings); ++i) {
      if (now - timings_[i].seen > kWindow) continue;
      source = std::min(source, timings_[i].source_us);
      sink = std::max(sink, timings_[i].sink_us);
    }
    return std::chrono::microseconds(base_us - least + source - sink);
  }

  // How often the stream asks for a timing update.
  static constexpr std::chrono::milliseconds kTimingInterval{100};

 private:
  static constexpr std::chrono::seconds kWindow{2};
  // Two seconds of fragments in eight buckets, each with its least base.
  static constexpr std::int64_t kBucketUs = 250'000;
  static constexpr std::int64_t kBuckets = 8;
  struct Bucket {
    std::int64_t id = -1;
    std::int64_t least_us = 0;
  };
  std::array<Bucket, kBuckets> buckets_{};
  std::uint64_t frames_ = 0;
  // The last timing updates (more than two seconds' worth at kTimingInterval).
  struct Timing {
    runtime::Instant seen{};
    std::int64_t source_us = 0;
    std::int64_t sink_us = 0;
  };
  static constexpr std::size_t kTimings = 32;
  std::array<Timing, kTimings> timings_{};
  std::uint64_t next_timing_ = 0;
  timeval last_timing_{};
};

std::string pa_text(int code) {
  if (code == PA_ERR_ACCESS) return "permission denied";
  return pa_strerror(code);
}

// A threaded main loop with one connected context. Every call into the
// library holds the loop's lock; callbacks run on the loop's thread with it
// held.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const char* client_name) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return fail("sound server: cannot create a main loop");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
    if (c->context_ == nullptr) return fail("sound server: cannot create a context");
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c->loop_);
    // Its thread shows by what it is ("threaded-ml" otherwise).
    pa_threaded_mainloop_set_name(c->loop_, "pulse-loop");
    if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("sound server: cannot start the main loop");
    c->started_ = true;
    Lock lock(*c);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail("sound server: " + pa_text(pa_context_errno(c->context_)));
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return fail("sound server: " + pa_text(pa_context_errno(c->context_)));
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  ~Connection() {
    if (loop_ == nullptr) return;
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    pa_threaded_mainloop* loop;
  };

  // Waits (the lock held) until the operation has run; false when it could
  // not be started.
  bool wait(pa_operation* op) {
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return true;
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  [[nodiscard]] pa_context* context() const { return context_; }
  [[nodiscard]] pa_threaded_mainloop* loop() const { return loop_; }
  [[nodiscard]] std::string error() const { return pa_text(pa_context_errno(context_)); }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

struct DeviceInfo {
  std::string name;
  std::string description;
  std::uint32_t index = PA_INVALID_INDEX;
  bool is_monitor = false;
  std::string monitor_source;  // sinks: their monitor
  pa_sample_spec sample_format{};
  pa_channel_map map{};
};

struct Query {
  Connection* connection;
  std::vector<DeviceInfo> devices;
  std::string default_source;
  std::string default_sink;
};

// The lists and the defaults, the connection's lock held.
Result<Query> query(Connection& c, bool sources, bool sinks) {
  Query q{&c, {}, {}, {}};
  auto server_cb = [](pa_context*, const pa_server_info* info, void* data) {
    auto* out = static_cast<Query*>(data);
    if (info != nullptr) {
      out->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
      out->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    }
    out->connection->signal();
  };
  if (!c.wait(pa_context_get_server_info(c.context(), server_cb, &q))) return fail("sound server: " + c.error());
  if (sources) {
    auto cb = [](pa_context*, const pa_source_info* info, int eol, void* data) {
      auto* out = static_cast<Query*>(data);
      if (eol == 0 && info != nullptr) {
        out->devices.push_back({info->name, info->description != nullptr ? info->description : info->name,
                              info->index, info->monitor_of_sink != PA_INVALID_INDEX, {}, info->sample_spec,
                              info->channel_map});
      }
      out->connection->signal();
    };
    if (!c.wait(pa_context_get_source_info_list(c.context(), cb, &q))) return fail("sound server: " + c.error());
  }
  if (sinks) {
    auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
      auto* out = static_cast<Query*>(data);
      if (eol == 0 && info != nullptr) {
        out->devices.push_back({info->name, info->description != nullptr ? info->description : info->name,
                              info->index, false, info->monitor_source_name != nullptr ? info->monitor_source_name : "",
                              info->sample_spec, info->channel_map});
      }
      out->connection->signal();
    };
    if (!c.wait(pa_context_get_sink_info_list(c.context(), cb, &q))) return fail("sound server: " + c.error());
  }
  return q;
}

// One record stream on its own connection; what it reads before `start` and
// after `stop` is dropped.
class PulseStream final : public AudioCaptureStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, std::string display_name, std::uint32_t source_index,
              AudioStreamFormat format)
      : connection_(std::move(connection)),
        name_(std::move(display_name)),
        source_index_(source_index),
        format_(format) {}

  ~PulseStream() override {
    stop();
    Connection::Lock lock(*connection_);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

  // Connects the stream to `source`; waits until the server has it.
  Result<void> connect(const std::string& source, const pa_channel_map& map) {
    Connection::Lock lock(*connection_);
    const pa_sample_spec wanted{PA_SAMPLE_FLOAT32NE, format_.sample_rate_hz, static_cast<std::uint8_t>(format_.channels)};
    stream_ = pa_stream_new(connection_->context(), "capture", &wanted, pa_channel_map_valid(&map) ? &map : nullptr);
    if (stream_ == nullptr) return fail(connection_->error());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &wanted));
    // The stream asks for its timing updates itself (see `CaptureAge`).
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return fail(connection_->error());
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return fail(connection_->error());
      pa_threaded_mainloop_wait(connection_->loop());
    }
    pa_context_set_subscribe_callback(connection_->context(), &PulseStream::on_event, this);
    auto done = [](pa_context*, int, void* c) { static_cast<Connection*>(c)->signal(); };
    if (!connection_->wait(pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SOURCE, done,
                                                connection_.get()))) {
      return fail(connection_->error());
    }
    return {};
  }

  AudioStreamFormat format() const override { return format_; }
  std::string device_name() const override { return name_; }
  std::optional<std::chrono::microseconds> latency() const override {
    const std::int64_t us = latency_us_.load(std::memory_order_relaxed);
    if (us == kNoLatency) return std::nullopt;
    return std::chrono::microseconds(us);
  }

  Result<void> start(AudioStreamCallbacks callbacks) override {
    Connection::Lock lock(*connection_);
    if (running_) return fail("audio stream " + name_ + ": already started");
    if (ended_) return fail("device disconnected");
    callbacks_ = std::move(callbacks);
    running_ = true;
    return {};
  }

  void stop() override {
    Connection::Lock lock(*connection_);
    if (!running_) return;
    running_ = false;  // callbacks run under this lock: none is made after it
  }

 private:
  void end(AudioStreamEnd end) {
    if (ended_) return;
    ended_ = true;
    log::info(kLogTarget, "[pulse] stream of {} ended: {}", name_, end.message);
    if (running_ && callbacks_.ended) callbacks_.ended(std::move(end));
  }

  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      const int code = pa_context_errno(self->connection_->context());
      const bool gone = code == PA_ERR_KILLED || code == PA_ERR_NOENTITY || state == PA_STREAM_TERMINATED;
      self->end({.disconnected = gone, .message = gone ? "device disconnected" : pa_text(code)});
    }
    self->connection_->signal();
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &size) < 0) return;
      if (size == 0) return;
      if (bytes != nullptr && self->running_ && self->callbacks_.samples) {
        const std::size_t whole = size / sizeof(float) / self->format_.channels * self->format_.channels;
        self->measure_latency(s, whole / self->format_.channels);
        self->callbacks_.samples(std::span<const float>(static_cast<const float*>(bytes), whole));
      }
      pa_stream_drop(s);
    }
  }

  // The age of the newest sample of the fragment about to be read, from
  // when the fragment arrived and the device latencies the timing updates
  // report (see `CaptureAge`).
  void measure_latency(pa_stream* s, std::size_t frames) {
    const runtime::Instant now = runtime::clock().monotonic_now();
    if (const pa_timing_info* timing = pa_stream_get_timing_info(s); timing != nullptr) {
      age_.on_timing(now, timing->timestamp, static_cast<std::int64_t>(timing->source_usec),
                     static_cast<std::int64_t>(timing->sink_usec));
    }
    if (!timing_pending_ && now - last_timing_request_ >= CaptureAge::kTimingInterval) {
      auto done = [](pa_stream*, int, void* data) { static_cast<PulseStream*>(data)->timing_pending_ = false; };
      if (pa_operation* op = pa_stream_update_timing_info(s, done, this); op != nullptr) {
        pa_operation_unref(op);
        timing_pending_ = true;
        last_timing_request_ = now;
      }
    }
    const auto age = age_.on_fragment(now, frames, format_.sample_rate_hz);
    latency_us_.store(age ? age->count() : kNoLatency, std::memory_order_relaxed);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == self->source_index_) {
      self->end({.disconnected = true, .message = "device disconnected"});
    }
  }

  std::unique_ptr<Connection> connection_;
  std::string name_;
  std::uint32_t source_index_;
  AudioStreamFormat format_;
  pa_stream* stream_ = nullptr;
  AudioStreamCallbacks callbacks_;  // guarded by the connection's lock, like the flags
  bool running_ = false;
  static constexpr std::int64_t kNoLatency = INT64_MIN;
  CaptureAge age_;                                    // the loop's thread
  bool timing_pending_ = false;                       // the loop's thread
  runtime::Instant last_timing_request_{};            // the loop's thread
  std::atomic<std::int64_t> latency_us_{kNoLatency};  // written on the loop's thread
  bool ended_ = false;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  Result<std::vector<AudioEndpoint>> list_inputs() override { return list(true); }
  Result<std::vector<AudioEndpoint>> list_outputs() override { return list(false); }

  Result<std::unique_ptr<AudioCaptureStream>> open_input(std::optional<std::string> id) override {
    auto c = Connection::open("tolvex capture");
    if (!c) return fail(c.error());
    std::optional<DeviceInfo> found;
    {
      Connection::Lock lock(**c);
      auto q = query(**c, true, false);
      if (!q) return fail(q.error());
      const std::string wanted = (!id || *id == kDefaultAudioInputId) ? q->default_source : *id;
      for (auto& d : q->devices) {
        if (!d.is_monitor && d.name == wanted) found = d;
      }
      if (!found) return fail("no such input device: " + (wanted.empty() ? std::string("(default)") : wanted));
    }
    return open_stream(std::move(*c), *found, found->description);
  }

  Result<std::unique_ptr<AudioCaptureStream>> open_output_monitor(std::optional<std::string> id) override {
    auto c = Connection::open("tolvex capture");
    if (!c) return fail(c.error());
    std::optional<DeviceInfo> sink;
    std::optional<DeviceInfo> monitor;
    {
      Connection::Lock lock(**c);
      auto q = query(**c, true, true);
      if (!q) return fail(q.error());
      for (const std::string& wanted : {id.value_or(""), q->default_sink}) {
        for (auto& d : q->devices) {
          if (!sink && !wanted.empty() && !d.monitor_source.empty() && d.name == wanted) sink = d;
        }
      }
      if (!sink) return fail("no output device to capture");
      for (auto& d : q->devices) {
        if (d.is_monitor && d.name == sink->monitor_source) monitor = d;
      }
      if (!monitor) return fail("output device " + sink->name + " has no monitor");
    }
    return open_stream(std::move(*c), *monitor, sink->description);
  }

 private:
  static Result<std::vector<AudioEndpoint>> list(bool inputs) {
    auto c = Connection::open("tolvex devices");
    if (!c) return fail(c.error());
    Connection::Lock lock(**c);
    auto q = query(**c, inputs, !inputs);
    if (!q) return fail(q.error());
    std::vector<AudioEndpoint> out;
    for (const auto& d : q->devices) {
      if (d.is_monitor) continue;
      out.push_back({d.name, d.description, d.name == (inputs ? q->default_source : q->default_sink)});
    }
    return out;
  }

  static Result<std::unique_ptr<AudioCaptureStream>> open_stream(std::unique_ptr<Connection> c,
                                                                 const DeviceInfo& source, std::string display) {
    AudioStreamFormat format{source.sample_format.rate, source.sample_format.channels};
    auto stream = std::make_unique<PulseStream>(std::move(c), std::move(display), source.index, format);
    if (auto r = stream->connect(source.name, source.map); !r) return fail(r.error());
    log::info(kLogTarget, "[pulse] opened {} ({} Hz, {} channels)", source.name, format.sample_rate_hz,
              format.channels);
    return std::unique_ptr<AudioCaptureStream>(std::move(stream));
  }
};

}  // namespace

std::shared_ptr<AudioSystem> make_audio_system() { return std::make_shared<PulseAudioSystem>(); }

}  // namespace tolvex::platform::linux_impl
