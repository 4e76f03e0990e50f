// media/audio_file: decodes a whole sound file (any format the media
// libraries read) to interleaved float samples; the development tier's
// simulated devices play such files.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/decoded_audio.h"

namespace tolvex::media {

using platform::DecodedAudio;

// The sound of the file's best audio stream. Errors begin "audio file <path>: "
// and carry the libraries' text ("no audio stream" for a file without one).
// The platform's decode_audio_file answers with it (straight, or through the
// media module in the program).
[[nodiscard]] Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path);

}  // namespace tolvex::media
