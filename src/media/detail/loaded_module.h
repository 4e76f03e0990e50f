// media/detail/loaded_module: the media module beside the running executable,
// loaded at the first call (the program's loader only).
#pragma once

#include "base/error.h"
#include "media/media_module.h"

namespace tolvex::media::detail {

// The module's table; a failed load is tried again at the next call.
[[nodiscard]] Result<const MediaModule*> media_module();

}  // namespace tolvex::media::detail
