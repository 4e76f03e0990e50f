// media: the loader's calls in the program's executable, through the media
// module beside it, loaded at the first call that needs it.
#include <mutex>
#include <string>
#include <utility>

#include "media/detail/loaded_module.h"
#include "media/loader.h"
#include "media/media_module.h"
#include "platform/loadable_module.h"
#include "platform/process.h"

namespace tolvex::media {

namespace {

// A merge that loads the module at its first call.
class LoadingConcatenator final : public M4aConcatenator {
 public:
  // Makes a concatenator in the module for this one call. A failed load gets the same prefix as
  // the merge's own errors, so callers see one form of text.
  Result<std::vector<std::filesystem::path>> concatenate(const std::vector<std::filesystem::path>& segments,
                                                         const std::filesystem::path& output) override {
    auto module = detail::media_module();
    if (!module) return fail("[M4aConcatenator] " + module.error().message());
    return (*module)->make_concatenator()->concatenate(segments, output);
  }
};

// Tags that load the module at their first call.
class LoadingTags final : public Mp4Tags {
 public:
  // Works on a new tags object each time, so nothing is kept between calls, and a failed load is
  // passed on with its text unchanged.
  Result<std::optional<std::string>> read_freeform(const std::filesystem::path& file, std::string_view mean,
                                                   std::string_view name) override {
    auto module = detail::media_module();
    if (!module) return fail(module.error());
    return (*module)->make_tags()->read_freeform(file, mean, name);
  }
  Result<void> write_freeform(const std::filesystem::path& file, std::string_view mean, std::string_view name,
                              std::string_view value) override {
    auto module = detail::media_module();
    if (!module) return fail(module.error());
    return (*module)->make_tags()->write_freeform(file, mean, name, value);
  }
};

}  // namespace

Result<const MediaModule*> load_media_module(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kMediaModuleFile;
  const std::string context = "cannot load the media libraries " + path.string();
  // Never unloaded: the writers and merges it makes live on after the call.
  auto entry = platform::load_module_entry(path, kMediaModuleEntry);
  if (!entry) return fail(context + ": " + entry.error().message());
  using Entry = const MediaModule* (*)();
  // The loader answers an untyped address, so this cast must agree with the entry point's
  // declaration in media_module.h.
  const MediaModule* module = reinterpret_cast<Entry>(*entry)();
  // Checked once here, so that callers can use the table's functions without testing each for
  // null.
  if (module == nullptr || module->open_writer == nullptr || module->make_concatenator == nullptr ||
      module->make_tags == nullptr || module->decode_audio == nullptr) {
    return fail(context + ": its entry point answered no media code");
  }
  return module;
}

namespace detail {

// Answers the same table to every caller after the first successful load. A failure is not
// remembered, so the next call tries again.
Result<const MediaModule*> media_module() {
  static std::mutex mutex;
  static const MediaModule* loaded = nullptr;
  // Held during the load as well, so threads that arrive together wait for one load instead of
  // each starting their own.
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto executable = platform::current_executable();
  if (!executable) return fail("cannot load the media libraries: " + executable.error().message());
  // The folder comes from the executable's own path, so the current directory plays no part in
  // which module is loaded.
  auto module = load_media_module(executable->parent_path());
  if (!module) return fail(module.error());
  loaded = *module;
  return loaded;
}

}  // namespace detail

Result<std::unique_ptr<M4aWriter>> open_m4a_writer(const std::filesystem::path& path, ExistingFile existing) {
  auto module = detail::media_module();
  if (!module) return fail(module.error());
  return (*module)->open_writer(path, existing);
}

std::unique_ptr<M4aConcatenator> make_concatenator() { return std::make_unique<LoadingConcatenator>(); }

std::unique_ptr<Mp4Tags> make_tags() { return std::make_unique<LoadingTags>(); }

}  // namespace tolvex::media
