// media/loader: how the program reaches the code that needs the media
// libraries (the encoder, the muxer, the merge, the tags, the decoder). The
// program's executable does not link those libraries: the first call loads
// the media module beside it (media/media_module.h), so a process that never
// records, merges or tags a file (the crash reporter, the minimal instance,
// an idle full instance) never maps them. Test binaries link the same code
// directly, and these calls go straight to it.
//
// Every call may load the module (tens of milliseconds) or block on the disk:
// callers run them on the blocking pool. A module that cannot be loaded fails
// the call with "cannot load the media libraries <path>: <reason>".
//
//   auto writer = co_await rt.spawn_blocking([&] { return media::open_m4a_writer(target, ExistingFile::NextFreeName); });
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "media/m4a_concatenator.h"
#include "media/m4a_writer.h"
#include "media/mp4_tags.h"

namespace tolvex::media {

// M4aWriter::open.
[[nodiscard]] Result<std::unique_ptr<M4aWriter>> open_m4a_writer(const std::filesystem::path& path,
                                                                 ExistingFile existing = ExistingFile::Fail);
// make_m4a_concatenator. Making it loads nothing: its first merge does, and
// a module that cannot be loaded fails that merge with
// "[M4aConcatenator] cannot load the media libraries ...".
[[nodiscard]] std::unique_ptr<M4aConcatenator> make_concatenator();
// make_mp4_tags. Making it loads nothing: its first read or write does.
[[nodiscard]] std::unique_ptr<Mp4Tags> make_tags();

}  // namespace tolvex::media
