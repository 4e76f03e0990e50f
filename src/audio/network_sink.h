// audio/network_sink: the live-transcription consumer. It cuts the processed
// frames into 40 ms Opus packets and streams them, one MessagePack map each,
// over a TLS WebSocket to the service, which answers with transcript turns;
// the answers go to the transcript consumer. The socket, TLS and codec
// libraries stay inside the implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/frame.h"
#include "audio/transcript_consumer.h"
#include "base/error.h"
#include "net/request.h"
#include "records/api_user.h"
#include "records/auth_state.h"
#include "runtime/channels.h"
#include "runtime/executor.h"

namespace tolvex::core {
class FeatureGates;
class RemoteSpeakerSlot;
}  // namespace tolvex::core

namespace tolvex::audio {

inline constexpr std::string_view kNetworkSinkLogTarget = "tolvex_desktop::audio::network_sink";
inline constexpr std::string_view kSystemAudioLabel = "System Audio";
// Packets kept while they cannot be sent (8 s); older ones are dropped.
inline constexpr std::size_t kNetworkSinkQueuePackets = 200;

// What live transcription needs of the backend client and the sign-in; the
// app implements it over the shared API client and authentication manager.
//
// Threading: any task; the awaitables may overlap.
class LiveTranscriptionBackend {
 public:
  virtual ~LiveTranscriptionBackend() = default;
  // The API base to use now and the application headers (TolvexApiClient).
  [[nodiscard]] virtual std::string base_url() const = 0;
  [[nodiscard]] virtual net::Headers default_headers() const = 0;
  // The signed-in token pair; none while signed out.
  [[nodiscard]] virtual std::optional<records::AuthTokens> tokens() const = 0;
  // A new access token through the refresh token (get_access_token), or why
  // none came.
  [[nodiscard]] virtual runtime::Awaitable<Result<std::string>> refresh_access_token(std::string refresh_token) = 0;
  // Stores a refreshed pair (AuthManager::set_tokens).
  virtual void set_tokens(records::AuthTokens tokens) = 0;
  [[nodiscard]] virtual std::optional<records::ApiUser> current_user() const = 0;
  // GET /users/me.
  [[nodiscard]] virtual runtime::Awaitable<Result<records::ApiUser>> fetch_current_user() = 0;
  // Stores a fetched user (AuthManager::set_current_user).
  virtual void set_current_user(records::ApiUser user) = 0;
};

// The live stream of one recording.
struct NetworkSinkConfig {
  // The backend session the stream belongs to.
  std::string session_id;
  // The signed-in user's display name: the speaker of the microphone.
  std::string user_display_name;
  // The speaker of the system audio when no remote name is known.
  std::string system_audio_label{kSystemAudioLabel};
  // The registered slot with the remote speaker's name; none when none is
  // registered.
  std::shared_ptr<core::RemoteSpeakerSlot> remote_speaker;
  // Whether each packet names who spoke in it (on) or always the user (off).
  bool diarization_split = false;
};

// The configuration at the start of a recording: the registered slot (or
// none), diarization_split_enabled(gates), the label "System Audio" and the
// user's display name. Without a current user it fetches one and stores it
// in the sign-in; when that fails too, the name of a user without a name.
[[nodiscard]] runtime::Awaitable<NetworkSinkConfig> build_network_sink_config(
    std::string session_id, LiveTranscriptionBackend& backend, std::shared_ptr<core::RemoteSpeakerSlot> slot,
    core::FeatureGates* gates);

// Who spoke in a packet, from the flags of its (up to four) frames: the
// majority among microphone and system-audio frames, a tie going to the
// source of the later speech frame; none without a speech frame.
enum class PacketSource : std::uint8_t { Microphone, SystemAudio };
[[nodiscard]] std::optional<PacketSource> packet_source(std::span<const SpeakerFlag> flags);

// The sink's counters.
struct NetworkSinkStats {
  std::uint64_t packets = 0;      // made from frames
  std::uint64_t written = 0;      // handed to a socket
  std::uint64_t dropped = 0;      // never sent: too old while the stream could not keep up, or left at the end
  std::uint64_t connections = 0;  // handshakes that succeeded
  std::size_t pending = 0;        // waiting to be written
  friend bool operator==(const NetworkSinkStats&, const NetworkSinkStats&) = default;
};

// The live-transcription consumer of one recording.
//
// Streams to wss://<API host><API base path>/broadcast/app-audio-transcript/
// <session id> (query and message form: docs/architecture.md, "Local service
// protocols"). process never waits for the network: the packets wait in a
// queue of the newest 200 for the connection's own task. A connection that
// drops is made again after a pause (0.5 s, doubling to 30 s while attempts
// fail, on the process clock) and resends from the first packet whose write
// had not completed, with duration_ms at that packet's start. A handshake
// refused with 401 refreshes the access token once and stores the new pair;
// a session the service has finalized is not retried.
//
// flush (the pipeline's stop) sends what is left and closes with code 4000,
// a drop for the service; close (the deferred end, once the recording is
// uploaded) connects again only to send {"end": true, "seq": N} and close
// with 1000. A failure there is logged and the end is given up.
//
// Threading: process, flush and close are awaited one at a time; stats from
// any thread. Dropping the sink ends its connection.
//
//   auto sink = audio::NetworkSink::create(rt, co_await build_network_sink_config(id, *backend, slot, gates),
//                                          backend, transcripts.take_sender());
//   co_await (*sink)->process(frame);
class NetworkSink final : public AudioConsumer {
 public:
  // Fails when the TLS context cannot take the trust set.
  [[nodiscard]] static Result<std::shared_ptr<NetworkSink>> create(
      runtime::Runtime& rt, NetworkSinkConfig config, std::shared_ptr<LiveTranscriptionBackend> backend,
      std::optional<runtime::Sender<TranscriptMessage>> transcripts);
  ~NetworkSink() override;
  NetworkSink(const NetworkSink&) = delete;
  NetworkSink& operator=(const NetworkSink&) = delete;

  [[nodiscard]] runtime::Awaitable<Result<void>> process(const ProcessedFrame& frame) override;
  [[nodiscard]] std::string name() const override { return "NetworkSink"; }
  [[nodiscard]] runtime::Awaitable<Result<void>> flush() override;
  [[nodiscard]] runtime::Awaitable<Result<void>> close() override;

  [[nodiscard]] NetworkSinkStats stats() const;

  struct Impl;

 private:
  explicit NetworkSink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvex::audio
