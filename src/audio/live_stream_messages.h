// audio/live_stream_messages: what the live-transcription stream says, for
// the network sink: the stream's address from the API base, the query of a
// connection, and the MessagePack messages (one audio packet, the end).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::audio {

// Where the stream goes, from the API base: https://host[:port][/base] gives
// wss://host[:port][/base]/broadcast/app-audio-transcript/<session id>.
struct LiveEndpoint {
  std::string host;         // to resolve and to check the certificate against
  std::string port;
  std::string host_header;  // host[:port] as the URL writes it
  std::string path;         // without the query
  bool host_is_name = true;
};

// Fails for a base that does not parse, is not https or has no host.
[[nodiscard]] Result<LiveEndpoint> live_endpoint(std::string_view base_url, std::string_view session_id);

// The path and query of a connection whose audio starts `duration_ms` into
// a stream that began at `audio_start_time_ms` (Unix time).
[[nodiscard]] std::string stream_target(const LiveEndpoint& endpoint, std::int64_t audio_start_time_ms,
                                        std::uint64_t duration_ms);

// {"audio": <Opus packet>, "seq": N, "start_time_ms": T, "speakers": [...]}:
// one speaker {"name", "timestamp_ms": T} when `speaker` is given, else none.
[[nodiscard]] std::string audio_message(std::span<const std::uint8_t> opus, std::uint64_t seq,
                                        std::uint64_t start_ms, const std::optional<std::string>& speaker);

// {"end": true, "seq": N}.
[[nodiscard]] std::string end_message(std::uint64_t seq);

}  // namespace tolvex::audio
