// platform/linux: the file layer over the real file system.
#pragma once

#include <memory>

#include "platform/files.h"

namespace tolvex::platform::linux_impl {

// The file layer over POSIX calls: `write_atomic` writes a temporary file
// "<path>.tmp-XXXXXX" in the same folder, fsyncs it, renames it over the path
// and fsyncs the folder; `read` reads the whole file. Stateless: one may be
// shared by every user.
[[nodiscard]] std::shared_ptr<Files> posix_files();

}  // namespace tolvex::platform::linux_impl
