// media/media_module: the code that needs the media libraries (libavformat,
// libavcodec, libswresample and TagLib) as a loadable module. Only a process
// that records, merges, tags or decodes a file loads it (media/loader.h); the
// others never map those libraries and the ones they bring.
//
// The module holds the media code only: the logger, the platform's file code
// and the rest it calls are the executable's (exported from it), so there is
// one copy of each.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "media/audio_file.h"
#include "media/m4a_concatenator.h"
#include "media/m4a_writer.h"
#include "media/mp4_tags.h"

namespace tolvex::media {

// The module's file name, beside the executable.
inline constexpr std::string_view kMediaModuleFile = "tolvex-media.so";
// Its one entry point (C linkage): answers the table below.
inline constexpr const char* kMediaModuleEntry = "tolvex_media_module";

// What the module offers: M4aWriter::open, make_m4a_concatenator,
// make_mp4_tags and decode_audio_file.
struct MediaModule {
  Result<std::unique_ptr<M4aWriter>> (*open_writer)(const std::filesystem::path& path, ExistingFile existing);
  std::unique_ptr<M4aConcatenator> (*make_concatenator)();
  std::unique_ptr<Mp4Tags> (*make_tags)();
  Result<DecodedAudio> (*decode_audio)(const std::filesystem::path& path);
};

// Loads `folder`/kMediaModuleFile (all symbols bound at once, none made
// global) and answers its table; the module stays loaded for the process's
// life. Fails with "cannot load the media libraries <path>: <reason>".
[[nodiscard]] Result<const MediaModule*> load_media_module(const std::filesystem::path& folder);

}  // namespace tolvex::media

extern "C" const tolvex::media::MediaModule* tolvex_media_module();
