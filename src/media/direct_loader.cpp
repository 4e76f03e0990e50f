// media: the loader's calls straight to the media code, for the binaries
// that link it (the tests and benchmarks).
#include "media/audio_file.h"
#include "media/loader.h"
#include "platform/decoded_audio.h"

namespace tolvex::media {

Result<std::unique_ptr<M4aWriter>> open_m4a_writer(const std::filesystem::path& path, ExistingFile existing) {
  return M4aWriter::open(path, existing);
}

std::unique_ptr<M4aConcatenator> make_concatenator() { return make_m4a_concatenator(); }

std::unique_ptr<Mp4Tags> make_tags() { return make_mp4_tags(); }

}  // namespace tolvex::media

namespace tolvex::platform {

Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path) { return media::decode_audio_file(path); }

}  // namespace tolvex::platform
