// uploads/frame_files: the folder rules of the frame store, shared by the
// writer, the offline resolution and the upload pass. Plain file-system
// calls: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::uploads {

// The folder below the frames root of the frames stored while no user is
// signed in.
inline constexpr std::string_view kUnknownUser = "unknown";
// The folder below a user's folder that holds the pending groups.
inline constexpr std::string_view kPendingFolder = "pending";
inline constexpr std::string_view kSeqFileName = "_seq.txt";
inline constexpr std::string_view kAudioFileName = "audioData.pcm";
inline constexpr std::string_view kMetadataFileName = "metadata.json";

// Whether `id` may name a folder of the store: not empty, not starting with
// "." (so neither "." nor ".." nor a hidden name) and without "/", "\", ":"
// or a NUL byte. Ids that fail it are never turned into paths.
[[nodiscard]] bool is_plain_folder_name(std::string_view id) noexcept;

// Whether a folder entry is hidden (its name starts with "."): a frame still
// being written, which nothing but its writer touches.
[[nodiscard]] bool is_hidden_name(const std::filesystem::path& name) noexcept;

// The sub-folders of `folder` that are not hidden, in listing order; none
// when it cannot be listed (then `listed` is false). Entries that cannot be
// read are skipped.
[[nodiscard]] std::vector<std::filesystem::path> visible_subfolders(const std::filesystem::path& folder,
                                                                    bool* listed = nullptr);

// The sequence number after the one in `_seq.txt`'s text: trimmed, an
// optional "+", decimal digits; anything else (or an overflow) counts as 0;
// the largest value stays the largest.
[[nodiscard]] std::uint64_t next_sequence_number(std::optional<std::string_view> stored);

// Moves every visible frame folder of `from` into `to` (created first) under
// its own name; a failed rename leaves that frame where it was. Answers how
// many moved.
std::size_t move_frame_folders(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the files directly in `group` ("_seq.txt", leftovers) and then the
// folder itself when nothing is left in it: a frame folder that could not be
// moved, or one being written, keeps the group. Failures are ignored.
void remove_group_when_empty(const std::filesystem::path& group);

// Removes every visible frame folder of `group` with its files, leaving the
// group itself. Failures are ignored except the first, which is answered.
std::optional<std::string> remove_frame_folders(const std::filesystem::path& group);

// The groups that frames are being written into right now. A group folder
// is removed only while no frame is being written into it: the removal holds
// the lock, so a write that starts meanwhile waits and then makes the folder
// again. Any thread (blocking-pool work: the lock is held across file calls).
//
//   auto writing = writes.begin(group);          // the writer, until its rename
//   writes.unless_writing(group, [&] { remove_group_when_empty(group); });
class GroupWrites {
 public:
  class Scope {
   public:
    Scope(GroupWrites& owner, std::filesystem::path group) : owner_(&owner), group_(std::move(group)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { owner_->end(group_); }

   private:
    GroupWrites* owner_;
    std::filesystem::path group_;
  };

  [[nodiscard]] Scope begin(const std::filesystem::path& group) {
    const std::lock_guard lock(mutex_);
    ++writing_[group];
    return Scope(*this, group);
  }

  // Runs `remove` unless a frame is being written into `group`; answers
  // whether it ran.
  template <class F>
  bool unless_writing(const std::filesystem::path& group, F&& remove) {
    const std::lock_guard lock(mutex_);
    if (writing_.contains(group)) return false;
    remove();
    return true;
  }

 private:
  void end(const std::filesystem::path& group) {
    const std::lock_guard lock(mutex_);
    if (auto it = writing_.find(group); it != writing_.end() && --it->second == 0) writing_.erase(it);
  }

  std::mutex mutex_;
  std::map<std::filesystem::path, std::uint32_t> writing_;  // guarded by mutex_
};

}  // namespace tolvex::uploads
