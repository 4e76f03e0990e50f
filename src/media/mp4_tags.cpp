/*
 * Reads and writes a freeform text item of an MP4 file through TagLib. Both calls first build the
 * item key and check that the file opens, so bad names and system errors are reported before
 * TagLib is involved. A read then works on the file itself, while a write edits a temporary copy,
 * syncs it and renames it over the original.
 */
#include "media/mp4_tags.h"

#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>
#include <taglib/tstring.h>
#include <taglib/tstringlist.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "media/detail/temporary_name.h"
#include "platform/files.h"

namespace tolvex::media {
namespace {

// The item key of a freeform item: "----:<mean>:<name>".
Result<TagLib::String> freeform_key(std::string_view mean, std::string_view name) {
  // The colon separates the parts of the key, so one inside a part would be ambiguous: "a:b" with
  // "c" and "a" with "b:c" would both give "----:a:b:c".
  auto usable = [](std::string_view part) { return !part.empty() && part.find(':') == std::string_view::npos; };
  if (!usable(mean) || !usable(name)) {
    return fail(fmt::format("invalid freeform item \"{}\"/\"{}\": mean and name must be non-empty and hold no \":\"",
                            mean, name));
  }
  return TagLib::String(fmt::format("----:{}:{}", mean, name), TagLib::String::UTF8);
}

// Whether the file can be opened for reading; the system's text otherwise.
Result<void> readable(const std::filesystem::path& file) {
  // Cleared so that an old error is not taken for this one; if fopen fails without setting errno,
  // EIO stands in.
  errno = 0;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return fail(std::generic_category().message(errno != 0 ? errno : EIO));
  std::fclose(f);
  return {};
}

class TagLibMp4Tags final : public Mp4Tags {
 public:
  Result<std::optional<std::string>> read_freeform(const std::filesystem::path& file, std::string_view mean,
                                                   std::string_view name) override {
    auto key = freeform_key(mean, name);
    if (!key) return fail(key.error());
    // isValid() answers only yes or no, so this check supplies the system's reason.
    if (auto r = readable(file); !r) return fail(r.error().with_context(context("read", file)));
    TagLib::MP4::File mp4(file.c_str(), false);
    if (!mp4.isValid()) return fail(Error("not an MP4 file").with_context(context("read", file)));
    const TagLib::MP4::Tag* tag = mp4.tag();
    // A missing tag, a missing item and an item without text values all count as absent, not as
    // failures.
    if (tag == nullptr || !tag->contains(*key)) return std::optional<std::string>{};
    const auto values = tag->item(*key).toStringList();
    if (values.isEmpty()) return std::optional<std::string>{};
    return std::optional<std::string>{values.front().to8Bit(true)};
  }

  Result<void> write_freeform(const std::filesystem::path& file, std::string_view mean, std::string_view name,
                              std::string_view value) override {
    auto key = freeform_key(mean, name);
    if (!key) return fail(key.error());
    if (auto r = readable(file); !r) return fail(r.error().with_context(context("write", file)));
    const auto copy = detail::temporary_beside(file);
    std::error_code ec;
    if (!std::filesystem::copy_file(file, copy, std::filesystem::copy_options::none, ec) || ec) {
      return fail(Error(ec ? ec.message() : "copy failed").with_context(context("write", file)));
    }
    auto discard = [&](std::string cause) {
      std::error_code ignored;
      std::filesystem::remove(copy, ignored);
      return fail(Error(std::move(cause)).with_context(context("write", file)));
    };
    {
      // The inner scope closes TagLib's handle before the copy is synced and renamed; false skips
      // the audio properties, which are not needed here.
      TagLib::MP4::File mp4(copy.c_str(), false);
      if (!mp4.isValid()) return discard("not an MP4 file");
      TagLib::MP4::Tag* tag = mp4.tag();
      if (tag == nullptr) return discard("not an MP4 file");
      tag->setItem(*key, TagLib::StringList(TagLib::String(std::string(value), TagLib::String::UTF8)));
      if (!mp4.save()) return discard("the metadata could not be saved");
    }
    // The content goes to disk before the rename, or a crash could leave the file's name on
    // incomplete data.
    if (auto synced = platform::sync_to_disk(copy); !synced) return discard(synced.error().message());
    std::filesystem::rename(copy, file, ec);
    if (ec) return discard(ec.message());
    // The rename is a change to the folder, which needs its own sync. The copy has already become
    // the file, so discard would have nothing to remove.
    if (auto synced = platform::sync_to_disk(detail::folder_of(file)); !synced) {
      return fail(synced.error().with_context(context("write", file)));
    }
    return {};
  }

 private:
  static std::string context(std::string_view what, const std::filesystem::path& file) {
    return fmt::format("failed to {} the metadata of {}", what, file.string());
  }
};

}  // namespace

std::unique_ptr<Mp4Tags> make_mp4_tags() { return std::make_unique<TagLibMp4Tags>(); }

}  // namespace tolvex::media
