// platform/linux: URL-scheme registration through an XDG desktop entry.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/url_scheme.h"

namespace tolvex::platform::linux_impl {

// The desktop-entry id used for `scheme` (lower case): "com.tolvex.desktop-<scheme>.desktop".
[[nodiscard]] std::string url_scheme_desktop_id(std::string_view scheme);

// The registration of this system: writes, in the applications folder of
// the folder resolver,
//   <id>.desktop   an entry whose Exec starts the executable with the link
//                  ("%u") and whose MimeType is "x-scheme-handler/<scheme>;"
//   mimeapps.list  "[Default Applications]" x-scheme-handler/<scheme>=<id>;
//                  (other lines kept)
// both atomically. No external tool is run: desktop environments read these
// files directly, and under TOLVEX_HOME nothing of the user's session is
// touched. The desktop database cache is not rebuilt; lookups through
// mimeapps.list do not need it.
[[nodiscard]] std::unique_ptr<UrlScheme> make_url_scheme(std::filesystem::path applications_folder,
                                                        std::filesystem::path executable);

}  // namespace tolvex::platform::linux_impl
