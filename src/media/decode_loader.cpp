// media: the platform's sound-file decoder in the program's executable,
// through the media module (a file of its own, so that only a binary whose
// simulated devices decode files links it).
#include "media/detail/loaded_module.h"
#include "platform/decoded_audio.h"

namespace tolvex::platform {

Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path) {
  auto module = media::detail::media_module();
  if (!module) return fail(module.error());
  return (*module)->decode_audio(path);
}

}  // namespace tolvex::platform
