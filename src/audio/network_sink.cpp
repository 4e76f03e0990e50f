#include "audio/network_sink.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "audio/live_stream_connection.h"
#include "audio/live_stream_messages.h"
#include "audio/opus_encoder.h"
#include "base/text.h"
#include "core/feature_gates.h"
#include "core/logging.h"
#include "core/remote_speaker.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/timers.h"

namespace tolvex::audio {
namespace {

using namespace std::chrono_literals;
using Connected = LiveStreamConnection::Connected;
using Refused = LiveStreamConnection::Refused;
using Failed = LiveStreamConnection::Failed;
using Attempt = LiveStreamConnection::Attempt;

constexpr runtime::Duration kFirstRetryDelay = 500ms;
constexpr runtime::Duration kLongestRetryDelay = 30s;
// How long the stop waits for the queue to drain, and the deferred end for
// its connection.
constexpr runtime::Duration kFlushLimit = 5s;
constexpr runtime::Duration kCloseLimit = 10s;
// How long the end of a connection waits for its reader to end.
constexpr runtime::Duration kReaderEndLimit = 2s;
constexpr runtime::Duration kDropLogInterval = 10s;
constexpr std::uint64_t kSamplesPerMs = kOpusSampleRateHz / 1000;
constexpr std::uint16_t kDeferredEndCloseCode = 4000;

std::int64_t unix_ms(runtime::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One packet waiting for its write.
struct Packet {
  std::uint64_t seq = 0;
  std::uint64_t start_ms = 0;
  std::shared_ptr<const std::string> message;
};

// Where the stream stands.
enum class Phase : std::uint8_t {
  streaming,  // frames come in
  flushing,   // the pipeline stopped: send what is left, then close with 4000
  stopped,    // no connection; waiting for the deferred end
  ending,     // send the end (after what is left, when still connected) and close with 1000
  finished,   // nothing more to do
};

// How one connection ended.
enum class SessionEnd : std::uint8_t { dropped, stopped, finished };

}  // namespace

struct NetworkSink::Impl : std::enable_shared_from_this<NetworkSink::Impl> {
  Impl(runtime::Runtime& runtime, NetworkSinkConfig sink_config, std::shared_ptr<LiveTranscriptionBackend> backend_,
       std::optional<runtime::Sender<TranscriptMessage>> transcript_sender, std::shared_ptr<LiveStreamTls> tls_,
       OpusPacketEncoder opus)
      : rt(runtime),
        config(std::move(sink_config)),
        backend(std::move(backend_)),
        transcripts(std::move(transcript_sender)),
        tls(std::move(tls_)),
        encoder(std::move(opus)),
        signal(runtime::watch<std::uint64_t>(0).first) {}

  runtime::Runtime& rt;
  const NetworkSinkConfig config;
  const std::shared_ptr<LiveTranscriptionBackend> backend;
  std::optional<runtime::Sender<TranscriptMessage>> transcripts;  // used by the reader only
  const std::shared_ptr<LiveStreamTls> tls;

  // The encoding side: used by process, flush and close, one at a time.
  std::mutex encoder_mutex;  // guards encoder, frame_flags, frames_seen
  OpusPacketEncoder encoder;
  std::deque<SpeakerFlag> frame_flags;  // of the frames not yet fully in a packet
  std::uint64_t frames_seen = 0;

  // The stream: shared by the encoding side and the connection task. Never
  // held across a wait.
  mutable std::mutex mutex;  // guards every member below
  Phase phase = Phase::streaming;
  bool no_retry = false;  // the service ended the stream or finalized the session
  std::deque<Packet> pending;
  std::optional<std::uint64_t> in_flight;  // seq of the packet being written
  std::uint64_t next_seq = 0;
  std::optional<std::int64_t> stream_start_ms;
  std::optional<runtime::Instant> first_packet_at;
  NetworkSinkStats counters;
  std::uint64_t unlogged_drops = 0;
  std::optional<runtime::Instant> last_drop_log;
  std::function<void()> kill;  // closes the open socket; empty without one
  bool transcript_queue_full_logged = false;

  // Bumped on every change of the members above that someone may wait for.
  runtime::WatchSender<std::uint64_t> signal;
  std::uint64_t signals = 0;  // guarded by mutex

  runtime::Task<void> task;

  void notify_locked() { signal.send(++signals); }
  void notify() {
    const std::lock_guard lock(mutex);
    notify_locked();
  }

  [[nodiscard]] std::uint64_t first_unsent_ms_locked() const {
    return pending.empty() ? next_seq * static_cast<std::uint64_t>(kOpusPacketDuration.count()) : pending.front().start_ms;
  }

  // ---- the encoding side

  void count_drops_locked(std::uint64_t n) {
    if (n == 0) return;
    counters.dropped += n;
    unlogged_drops += n;
    const auto now = runtime::clock().monotonic_now();
    if (!last_drop_log || now - *last_drop_log >= kDropLogInterval) {
      log::warn(kNetworkSinkLogTarget, "[NetworkSink] Dropped {} audio packets the stream could not send ({} in all)",
                unlogged_drops, counters.dropped);
      unlogged_drops = 0;
      last_drop_log = now;
    }
  }

  // Gives up every waiting packet but the one being written (which leaves
  // the queue when its write completes).
  void drop_pending_locked() {
    const bool front_in_flight = !pending.empty() && in_flight && pending.front().seq == *in_flight;
    const auto first = pending.begin() + (front_in_flight ? 1 : 0);
    count_drops_locked(static_cast<std::uint64_t>(pending.end() - first));
    pending.erase(first, pending.end());
  }

  [[nodiscard]] std::string remote_label() const {
    if (!config.remote_speaker) return config.system_audio_label;
    const std::optional<std::string> name = config.remote_speaker->get();
    if (!name) return config.system_audio_label;
    const std::string_view trimmed = ascii_trim(*name);
    if (trimmed.empty() || trimmed == config.user_display_name) return config.system_audio_label;
    return *name;
  }

  // One Opus packet of the stream becomes one message in the queue.
  void send_audio_frame(const OpusPacket& packet) {
    const std::uint64_t seq = packet.start_sample / kOpusPacketSamplesPerChannel;
    const std::uint64_t start_ms = packet.start_sample / kSamplesPerMs;
    // The frames this packet covers, in order.
    std::vector<SpeakerFlag> flags;
    const std::uint64_t first_frame = packet.start_sample / kFrameSamplesPerChannel;
    const std::uint64_t frames = kOpusPacketSamplesPerChannel / kFrameSamplesPerChannel;
    const std::uint64_t base = frames_seen - frame_flags.size();
    for (std::uint64_t f = first_frame; f < first_frame + frames && f < frames_seen; ++f) {
      if (f >= base) flags.push_back(frame_flags[static_cast<std::size_t>(f - base)]);
    }
    while (!frame_flags.empty() && frames_seen - frame_flags.size() < first_frame + frames) frame_flags.pop_front();

    std::optional<std::string> speaker;
    if (!config.diarization_split) {
      speaker = config.user_display_name;
    } else if (const auto source = packet_source(flags)) {
      speaker = *source == PacketSource::Microphone ? config.user_display_name : remote_label();
    }
    auto message = std::make_shared<const std::string>(
        audio_message(std::span<const std::uint8_t>(packet.data), seq, start_ms, speaker));

    const std::lock_guard lock(mutex);
    pending.push_back(Packet{.seq = seq, .start_ms = start_ms, .message = std::move(message)});
    next_seq = seq + 1;
    ++counters.packets;
    if (pending.size() > kNetworkSinkQueuePackets) {
      // The oldest packet that is not being written goes.
      const bool front_in_flight = in_flight && pending.front().seq == *in_flight;
      pending.erase(pending.begin() + (front_in_flight ? 1 : 0));
      count_drops_locked(1);
    }
    notify_locked();
  }

  Result<void> encode(std::span<const float> samples, std::optional<SpeakerFlag> flag, bool finish) {
    const std::lock_guard lock(encoder_mutex);
    if (flag) {
      frame_flags.push_back(*flag);
      ++frames_seen;
    }
    auto packets = finish ? encoder.finish() : encoder.push(samples);
    if (!packets) return fail(packets.error());
    for (const OpusPacket& packet : *packets) send_audio_frame(packet);
    return {};
  }

  // ---- waiting

  // Waits until `done` holds under the lock, at most `limit`; false on the limit.
  template <class Pred>
  runtime::Awaitable<bool> wait_until(Pred done, runtime::Duration limit) {
    auto rx = signal.subscribe();
    {
      // Already there: no timer at all.
      const std::lock_guard lock(mutex);
      if (done()) co_return true;
    }
    auto waiting = [this, &rx, &done]() -> runtime::Awaitable<void> {
      for (;;) {
        {
          const std::lock_guard lock(mutex);
          if (done()) co_return;
        }
        if (!co_await rx.changed()) co_return;
      }
    };
    auto r = co_await runtime::timeout(limit, waiting());
    co_return r.has_value();
  }

  // ---- the connection task

  [[nodiscard]] net::Headers handshake_headers(const std::optional<records::AuthTokens>& tokens) const {
    net::Headers headers;
    headers.push_back({"Authorization", "Bearer " + (tokens ? tokens->access_token : std::string())});
    for (auto& h : backend->default_headers()) headers.push_back(std::move(h));
    return headers;
  }

  runtime::Awaitable<Attempt> connect(std::uint64_t duration_ms) {
    std::int64_t start_ms = 0;
    {
      const std::lock_guard lock(mutex);
      start_ms = stream_start_ms.value_or(unix_ms(runtime::clock().utc_now()));
    }
    auto endpoint = live_endpoint(backend->base_url(), config.session_id);
    if (!endpoint) co_return Failed{endpoint.error().message()};
    co_return co_await LiveStreamConnection::open(*tls, *endpoint, stream_target(*endpoint, start_ms, duration_ms),
                                                  handshake_headers(backend->tokens()));
  }

  // The answers of the service on one connection; runs beside the writer on
  // the same strand.
  runtime::Awaitable<void> read_answers(std::shared_ptr<LiveStreamConnection> connection,
                                        std::shared_ptr<bool> reader_done) {
    for (;;) {
      auto message = co_await connection->read();
      if (!message) break;
      if (!message->text) {
        log::warn(kNetworkSinkLogTarget, "[NetworkSink] Failed to parse response: {}",
                  "a binary message of " + std::to_string(message->data.size()) + " bytes");
        continue;
      }
      handle_answer(message->data);
    }
    const std::lock_guard lock(mutex);
    *reader_done = true;
    notify_locked();
  }

  void handle_answer(const std::string& text) {
    auto envelope = records::ResponseEnvelope::from_json_text(text);
    if (!envelope) {
      log::warn(kNetworkSinkLogTarget, "[NetworkSink] Failed to parse response: {}", envelope.error().message());
      return;
    }
    const std::string& type = envelope->type;
    if (type == "turn" || type == "turn_fragment") {
      if (!envelope->data) return;
    } else if (type == "end") {
      const std::lock_guard lock(mutex);
      no_retry = true;
      notify_locked();
    } else if (type != "error") {
      log::debug(kNetworkSinkLogTarget, "[NetworkSink] Unknown response type: {}", type);
      return;
    }
    if (!transcripts) return;
    TranscriptMessage message{.envelope = std::move(*envelope),
                              .arrived_utc = runtime::clock().utc_now(),
                              .arrived = runtime::clock().monotonic_now()};
    {
      const std::lock_guard lock(mutex);
      message.stream_start_ms = stream_start_ms.value_or(0);
      message.first_packet_at = first_packet_at;
    }
    if (auto sent = transcripts->try_send(std::move(message)); !sent) {
      if (sent.error().kind == runtime::TrySendError<TranscriptMessage>::Kind::Full && !transcript_queue_full_logged) {
        log::warn(kNetworkSinkLogTarget, "[NetworkSink] Transcript queue full; dropping answers");
        transcript_queue_full_logged = true;
      }
    }
  }

  runtime::Awaitable<SessionEnd> stream_on(std::shared_ptr<LiveStreamConnection> connection) {
    auto reader_done = std::make_shared<bool>(false);
    connection->spawn(read_answers(connection, reader_done), shared_from_this());
    auto rx = signal.subscribe();
    SessionEnd end = SessionEnd::dropped;
    std::string lost_reason;
    for (;;) {
      enum class Next { wait, write, close_deferred, send_end, close_normal, abandon, lost } next = Next::wait;
      Packet packet;
      std::uint64_t end_seq = 0;
      {
        const std::lock_guard lock(mutex);
        if (*reader_done) {
          next = Next::lost;
        } else if (phase == Phase::finished || phase == Phase::stopped) {
          next = Next::abandon;
        } else if (no_retry) {
          next = Next::close_normal;
        } else if (!pending.empty()) {
          next = Next::write;
          packet = pending.front();
          in_flight = packet.seq;
        } else if (phase == Phase::flushing) {
          next = Next::close_deferred;
        } else if (phase == Phase::ending) {
          next = Next::send_end;
          end_seq = next_seq;
        }
      }
      if (next == Next::wait) {
        if (!co_await rx.changed()) {
          end = SessionEnd::finished;
          break;
        }
        continue;
      }
      if (next == Next::write) {
        auto written = co_await connection->write(*packet.message);
        const std::lock_guard lock(mutex);
        in_flight.reset();
        if (!written) {
          lost_reason = written.error().message();
          break;
        }
        if (!pending.empty() && pending.front().seq == packet.seq) pending.pop_front();
        ++counters.written;
        if (!first_packet_at) first_packet_at = runtime::clock().monotonic_now();
        notify_locked();
        continue;
      }
      if (next == Next::lost) {
        lost_reason = "the service closed the connection";
        break;
      }
      if (next == Next::abandon) {
        end = SessionEnd::stopped;
        break;
      }
      if (next == Next::close_deferred) {
        co_await connection->close(kDeferredEndCloseCode);
        log::info(core::kWebSocketLogTarget, "[NetworkSink] Stream paused until its deferred end (close code {})",
                  kDeferredEndCloseCode);
        const std::lock_guard lock(mutex);
        if (phase == Phase::flushing) phase = Phase::stopped;
        notify_locked();
        end = SessionEnd::stopped;
        break;
      }
      if (next == Next::send_end) {
        const std::string message = end_message(end_seq);
        auto written = co_await connection->write(message);
        if (!written) {
          log::warn(kNetworkSinkLogTarget, "[NetworkSink] Failed to send the end of the stream: {}",
                    written.error().message());
        } else {
          co_await connection->close(kNormalCloseCode);
          log::info(core::kWebSocketLogTarget, "[NetworkSink] Stream ended after {} packets", end_seq);
        }
        end = SessionEnd::finished;
        break;
      }
      // close_normal: the service ended the stream.
      co_await connection->close(kNormalCloseCode);
      log::info(core::kWebSocketLogTarget, "[NetworkSink] The service ended the stream");
      end = SessionEnd::finished;
      break;
    }
    if (end == SessionEnd::dropped) {
      log::warn(core::kWebSocketLogTarget, "[NetworkSink] Live transcription connection lost: {}", lost_reason);
    }
    // The reader ends with the socket.
    connection->close_socket();
    {
      const std::lock_guard lock(mutex);
      kill = nullptr;
    }
    (void)co_await wait_until([&reader_done] { return *reader_done; }, kReaderEndLimit);
    co_return end;
  }

  // What the connection task does next.
  enum class Want : std::uint8_t { wait, stream, send_end, finish };
  [[nodiscard]] Want want_locked() {
    if (phase == Phase::finished || no_retry) return Want::finish;
    switch (phase) {
      case Phase::streaming:
        return pending.empty() ? Want::wait : Want::stream;
      case Phase::flushing:
        if (!pending.empty()) return Want::stream;
        phase = Phase::stopped;  // nothing left and no connection: nothing to close
        notify_locked();
        return Want::wait;
      case Phase::ending:
        return Want::send_end;
      case Phase::stopped:
      case Phase::finished:
        break;
    }
    return Want::wait;
  }

  // Waits out a retry delay; a change of phase ends it early.
  runtime::Awaitable<void> pause_before_retry(runtime::Duration delay) {
    Phase at_start = Phase::streaming;
    {
      const std::lock_guard lock(mutex);
      at_start = phase;
    }
    (void)co_await wait_until([this, at_start] { return phase != at_start || no_retry; }, delay);
  }

  // Answers a refused handshake: true when the next attempt may follow at once.
  runtime::Awaitable<bool> handle_refusal(const Refused& refused, bool& refreshed) {
    if (refused.status == 401 && !refreshed) {
      auto tokens = backend->tokens();
      if (!tokens) {
        log::warn(kNetworkSinkLogTarget, "[NetworkSink] Handshake refused (401) and no refresh token is stored");
        co_return false;
      }
      auto fresh = co_await backend->refresh_access_token(tokens->refresh_token);
      if (!fresh) {
        log::warn(kNetworkSinkLogTarget, "[NetworkSink] Token refresh after a refused handshake failed: {}",
                  fresh.error().message());
        co_return false;
      }
      backend->set_tokens(records::AuthTokens{.access_token = std::move(*fresh),
                                              .refresh_token = std::move(tokens->refresh_token)});
      log::info(kNetworkSinkLogTarget, "[NetworkSink] Access token refreshed after a refused handshake");
      refreshed = true;
      co_return true;
    }
    auto body = records::Body::from_json_text(refused.body);
    if (body && body->error_reason == "session_finalized") {
      log::warn(core::kWebSocketLogTarget, "[NetworkSink] Session {} is already finalized; not reconnecting",
                config.session_id);
      const std::lock_guard lock(mutex);
      no_retry = true;
      drop_pending_locked();
      notify_locked();
      co_return false;
    }
    log::warn(core::kWebSocketLogTarget, "[NetworkSink] Live transcription handshake refused with status {}",
              refused.status);
    co_return false;
  }

  runtime::Awaitable<void> run() {
    auto self = shared_from_this();
    auto rx = signal.subscribe();
    runtime::Duration delay = kFirstRetryDelay;
    bool refreshed = false;
    for (;;) {
      Want want = Want::wait;
      std::uint64_t duration_ms = 0;
      {
        const std::lock_guard lock(mutex);
        want = want_locked();
        duration_ms = want == Want::send_end ? next_seq * static_cast<std::uint64_t>(kOpusPacketDuration.count())
                                             : first_unsent_ms_locked();
        // The end goes alone: what the stop could not send is given up.
        if (want == Want::send_end) drop_pending_locked();
      }
      if (want == Want::finish) break;
      if (want == Want::wait) {
        if (!co_await rx.changed()) break;
        continue;
      }
      Attempt attempt = co_await connect(duration_ms);
      if (auto* refused = std::get_if<Refused>(&attempt)) {
        if (co_await handle_refusal(*refused, refreshed)) continue;
      } else if (auto* failed = std::get_if<Failed>(&attempt)) {
        log::warn(core::kWebSocketLogTarget, "[NetworkSink] Live transcription connection failed: {}", failed->error);
      }
      if (auto* connected = std::get_if<Connected>(&attempt)) {
        refreshed = false;
        delay = kFirstRetryDelay;
        {
          const std::lock_guard lock(mutex);
          ++counters.connections;
          kill = connected->connection->closer();
        }
        log::info(core::kWebSocketLogTarget, "[NetworkSink] Connected to live transcription for session {} at {} ms",
                  config.session_id, duration_ms);
        const SessionEnd end = co_await stream_on(connected->connection);
        if (end == SessionEnd::finished) break;
        if (end == SessionEnd::stopped) continue;
        co_await pause_before_retry(delay);
        continue;
      }
      if (want == Want::send_end) {
        log::warn(kNetworkSinkLogTarget, "[NetworkSink] Failed to send the end of the stream for session {}",
                  config.session_id);
        break;
      }
      {
        const std::lock_guard lock(mutex);
        if (no_retry) break;
      }
      co_await pause_before_retry(delay);
      delay = std::min(delay * 2, kLongestRetryDelay);
    }
    const std::lock_guard lock(mutex);
    phase = Phase::finished;
    kill = nullptr;
    notify_locked();
  }

  // Ends everything at once (the sink is going away).
  void shut_down() {
    std::function<void()> kill_now;
    {
      const std::lock_guard lock(mutex);
      phase = Phase::finished;
      kill_now = std::move(kill);
      kill = nullptr;
      notify_locked();
    }
    if (kill_now) kill_now();
  }
};

Result<std::shared_ptr<NetworkSink>> NetworkSink::create(runtime::Runtime& rt, NetworkSinkConfig config,
                                                         std::shared_ptr<LiveTranscriptionBackend> backend,
                                                         std::optional<runtime::Sender<TranscriptMessage>> transcripts) {
  auto tls = make_live_stream_tls();
  if (!tls) return fail(tls.error());
  auto encoder = OpusPacketEncoder::create();
  if (!encoder) return fail(encoder.error());
  auto impl = std::make_shared<Impl>(rt, std::move(config), std::move(backend), std::move(transcripts),
                                     std::move(*tls), std::move(*encoder));
  impl->task = rt.spawn(impl->run());
  return std::shared_ptr<NetworkSink>(new NetworkSink(std::move(impl)));
}

NetworkSink::~NetworkSink() { impl_->shut_down(); }

runtime::Awaitable<Result<void>> NetworkSink::process(const ProcessedFrame& frame) {
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->phase != Phase::streaming || impl_->no_retry) co_return Result<void>{};
    if (!impl_->stream_start_ms) impl_->stream_start_ms = unix_ms(frame.presentation_time);
  }
  co_return impl_->encode(frame.samples, frame.speaker, false);
}

runtime::Awaitable<Result<void>> NetworkSink::flush() {
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->phase != Phase::streaming) co_return Result<void>{};
  }
  auto encoded = impl_->encode({}, std::nullopt, true);
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->phase = Phase::flushing;
    impl_->notify_locked();
  }
  auto* impl = impl_.get();
  const bool drained = co_await impl_->wait_until(
      [impl] { return impl->phase == Phase::stopped || impl->phase == Phase::finished || impl->no_retry; },
      kFlushLimit);
  if (!drained) {
    std::function<void()> kill_now;
    {
      const std::lock_guard lock(impl_->mutex);
      log::warn(kNetworkSinkLogTarget, "[NetworkSink] The stream could not send its last {} packets before the stop",
                impl_->pending.size());
      impl_->drop_pending_locked();
      if (impl_->phase == Phase::flushing) impl_->phase = Phase::stopped;
      kill_now = std::move(impl_->kill);
      impl_->kill = nullptr;
      impl_->notify_locked();
    }
    if (kill_now) kill_now();
  }
  co_return encoded;
}

runtime::Awaitable<Result<void>> NetworkSink::close() {
  bool encode_rest = false;
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->phase == Phase::finished || impl_->no_retry) co_return Result<void>{};
    encode_rest = impl_->phase == Phase::streaming;
  }
  if (encode_rest) (void)impl_->encode({}, std::nullopt, true);
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->phase != Phase::finished) impl_->phase = Phase::ending;
    impl_->notify_locked();
  }
  auto* impl = impl_.get();
  const bool ended =
      co_await impl_->wait_until([impl] { return impl->phase == Phase::finished; }, kCloseLimit);
  if (!ended) {
    log::warn(kNetworkSinkLogTarget, "[NetworkSink] Gave up the end of the stream for session {}",
              impl_->config.session_id);
    impl_->shut_down();
  }
  co_return Result<void>{};
}

NetworkSinkStats NetworkSink::stats() const {
  const std::lock_guard lock(impl_->mutex);
  NetworkSinkStats s = impl_->counters;
  s.pending = impl_->pending.size();
  return s;
}

// ---- configuration

namespace {

// The sign-in's log target: a user fetched for the stream is logged as the
// sign-in logs its own refreshes.
constexpr std::string_view kAuthLogTarget = "tolvex_desktop::auth";

}  // namespace

runtime::Awaitable<NetworkSinkConfig> build_network_sink_config(std::string session_id,
                                                                LiveTranscriptionBackend& backend,
                                                                std::shared_ptr<core::RemoteSpeakerSlot> slot,
                                                                core::FeatureGates* gates) {
  NetworkSinkConfig config;
  config.session_id = std::move(session_id);
  config.remote_speaker = std::move(slot);
  config.diarization_split = core::diarization_split_enabled(gates);
  std::optional<records::ApiUser> user = backend.current_user();
  if (!user) {
    auto fetched = co_await backend.fetch_current_user();
    if (fetched) {
      log::info(kAuthLogTarget, "[Auth] Refreshed current user: language={}",
                fetched->preferred_report_language ? "Some(\"" + *fetched->preferred_report_language + "\")"
                                                   : std::string("None"));
      backend.set_current_user(*fetched);
      user = std::move(*fetched);
    } else {
      log::warn(kNetworkSinkLogTarget, "[NetworkSink] No current user for the live stream: {}",
                fetched.error().message());
    }
  }
  config.user_display_name = user ? user->display_name() : records::ApiUser{}.display_name();
  co_return config;
}

}  // namespace tolvex::audio
