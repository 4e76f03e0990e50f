#include "audio/live_stream_messages.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "audio/network_sink.h"
#include "audio/opus_encoder.h"
#include "base/text.h"
#include "msgpack/msgpack.h"

namespace tolvex::audio {

namespace {

constexpr std::string_view kStreamPath = "/broadcast/app-audio-transcript/";

}  // namespace

Result<LiveEndpoint> live_endpoint(std::string_view base_url, std::string_view session_id) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return fail("the API base URL does not parse: " + parsed.error().message());
  if (!ascii_iequals(parsed->scheme(), "https")) {
    return fail("the API base URL is not https, and the live stream goes over TLS only");
  }
  LiveEndpoint e;
  e.host = parsed->host_address();
  if (e.host.empty()) return fail("the API base URL has no host");
  e.port = parsed->has_port() ? std::string(parsed->port()) : "443";
  e.host_header = std::string(parsed->encoded_host_and_port());
  e.host_is_name = parsed->host_type() == boost::urls::host_type::name;
  std::string_view base_path = parsed->encoded_path();
  while (base_path.ends_with('/')) base_path.remove_suffix(1);
  e.path = std::string(base_path) + std::string(kStreamPath) +
           boost::urls::encode(session_id, boost::urls::unreserved_chars);
  return e;
}

std::string stream_target(const LiveEndpoint& e, std::int64_t audio_start_time_ms, std::uint64_t duration_ms) {
  return e.path + "?sample_rate=" + std::to_string(kOpusSampleRateHz) +
         "&encoding=opus&audio_start_time_ms=" + std::to_string(audio_start_time_ms) +
         "&duration_ms=" + std::to_string(duration_ms) + "&channels=" + std::to_string(kOpusChannels);
}

std::string audio_message(std::span<const std::uint8_t> opus, std::uint64_t seq, std::uint64_t start_ms,
                          const std::optional<std::string>& speaker) {
  msgpack::Writer w;
  w.map_header(4);
  w.str("audio");
  w.bin(opus);
  w.str("seq");
  w.uint(seq);
  w.str("start_time_ms");
  w.uint(start_ms);
  w.str("speakers");
  w.array_header(speaker ? 1 : 0);
  if (speaker) {
    w.map_header(2);
    w.str("name");
    w.str(*speaker);
    w.str("timestamp_ms");
    w.uint(start_ms);
  }
  return w.take();
}

std::string end_message(std::uint64_t seq) {
  msgpack::Writer w;
  w.map_header(2);
  w.str("end");
  w.boolean(true);
  w.str("seq");
  w.uint(seq);
  return w.take();
}

std::optional<PacketSource> packet_source(std::span<const SpeakerFlag> flags) {
  std::size_t microphone = 0;
  std::size_t system_audio = 0;
  std::optional<PacketSource> later;
  for (SpeakerFlag flag : flags) {
    if (flag == SpeakerFlag::Microphone) {
      ++microphone;
      later = PacketSource::Microphone;
    } else if (flag == SpeakerFlag::SystemAudio) {
      ++system_audio;
      later = PacketSource::SystemAudio;
    }
  }
  if (microphone > system_audio) return PacketSource::Microphone;
  if (system_audio > microphone) return PacketSource::SystemAudio;
  return later;  // a tie: the later speech frame's source; none without speech
}

}  // namespace tolvex::audio
