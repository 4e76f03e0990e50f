/*
 * Builds a random temporary name in the target's own folder and tells which folder holds a file.
 */
#include "media/detail/temporary_name.h"

#include <random>
#include <string>
#include <string_view>

namespace tolvex::media::detail {

std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  // Both bounds are included, so the upper one is the last index: 61 for 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string name = target.filename().string() + ".tmp-";
  for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
  return target.parent_path() / name;
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

}  // namespace tolvex::media::detail
