// media/detail/temporary_name: the name a file is written under before it is
// renamed over its target, and the folder the rename changes. Internal to media.
#pragma once

#include <filesystem>

namespace tolvex::media::detail {

// "<file name of target>.tmp-" and six random letters or digits, in the
// target's folder (the form the file layer's atomic writes leave behind too).
[[nodiscard]] std::filesystem::path temporary_beside(const std::filesystem::path& target);

// The folder a file is in ("." for a bare file name), whose entries a rename changes.
[[nodiscard]] std::filesystem::path folder_of(const std::filesystem::path& file);

}  // namespace tolvex::media::detail
