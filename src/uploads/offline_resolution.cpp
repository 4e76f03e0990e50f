#include "uploads/offline_resolution.h"

#include <system_error>

#include "log/log.h"
#include "uploads/frame_files.h"
#include "uploads/frame_store.h"

namespace tolvex::uploads {

namespace fs = std::filesystem;

namespace {

// The resolution itself, one call per id at a time.
runtime::Awaitable<std::optional<std::string>> resolve_once(const fs::path& frames_root, runtime::Runtime& rt,
                                                            const FrameStore::Neighbours& n, GroupWrites& writes,
                                                            std::string id, std::string user) {
  if (!is_plain_folder_name(user) || !is_plain_folder_name(id)) co_return std::nullopt;
  const fs::path user_folder = frames_root / user;
  const fs::path group = user_folder / kPendingFolder / id;
  auto check = [group] {
    std::error_code ec;
    return fs::is_directory(group, ec);
  };
  const bool exists = co_await rt.spawn_blocking(std::move(check));
  if (!exists) co_return std::nullopt;

  co_await n.online->probe();
  if (!n.online->online()) co_return std::nullopt;

  backend::CreateSessionBody body;
  body.title = "Desktop Recording";
  body.meeting_id = id;
  auto created = co_await n.api->create_session_with_body(std::move(body));
  if (!created) {
    const std::string line =
        "[resolve_session_for_offline_id] Couldn't create a session for offline SessionID " + id + ", " +
        created.error().message();
    log::error(kFrameUploaderTarget, "{}", line);
    if (n.errors) n.errors->capture_error(line);
    co_return std::nullopt;
  }
  if (!is_plain_folder_name(*created)) co_return std::nullopt;

  auto move = [&writes, group, session = user_folder / *created] {
    (void)move_frame_folders(group, session);
    // A frame that could not be moved, or one being written, keeps the group
    // for a later pass.
    writes.unless_writing(group, [&] { remove_group_when_empty(group); });
  };
  co_await rt.spawn_blocking(std::move(move));
  co_return std::move(*created);
}

}  // namespace

runtime::Awaitable<std::optional<std::string>> resolve_session_for_offline_id(FrameStore& store,
                                                                             std::string pending_group_id) {
  std::shared_ptr<FrameStore::Flight> flight;
  // Taken when the flight is made, so no waiter can get in before the leader.
  std::optional<runtime::AsyncMutex::Guard> guard;
  {
    const std::lock_guard lock(store.flights_mutex_);
    auto& slot = store.flights_[pending_group_id];
    if (!slot) {
      slot = std::make_shared<FrameStore::Flight>();
      guard = slot->running.try_lock();
    }
    flight = slot;
  }
  if (!guard) {
    // Another call resolves this id: its result is this call's.
    auto waited = co_await flight->running.lock();
    co_return flight->result.value_or(std::nullopt);
  }

  // The flight leaves the map however the call ends (a cancelled leader
  // leaves no result: its waiters answer none).
  struct Landing {
    FrameStore& store;
    const std::string& id;
    ~Landing() {
      const std::lock_guard lock(store.flights_mutex_);
      store.flights_.erase(id);
    }
  } landing{store, pending_group_id};

  const std::string user = store.current_user_id();
  std::string id = pending_group_id;
  auto session = co_await resolve_once(store.frames_root_, store.runtime_, store.neighbours_, store.writes_,
                                       std::move(id), user);
  if (session) {
    FrameStore::Resolved resolved{session, pending_group_id};
    co_await store.set_resolved(std::move(resolved));
  }
  flight->result = session;
  co_return session;
}

}  // namespace tolvex::uploads
