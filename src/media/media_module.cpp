// media: the module's entry point.
#include "media/media_module.h"

// Answers the address of one constant table of media functions in static storage, so the pointer
// stays valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const tolvex::media::MediaModule* tolvex_media_module() {
  static constexpr tolvex::media::MediaModule module{
      .open_writer = &tolvex::media::M4aWriter::open,
      .make_concatenator = &tolvex::media::make_m4a_concatenator,
      .make_tags = &tolvex::media::make_mp4_tags,
      .decode_audio = &tolvex::media::decode_audio_file,
  };
  return &module;
}
