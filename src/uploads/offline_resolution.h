// uploads/offline_resolution: gives the frames of a recording made without a
// backend session their session. The item upload, the frame upload pass and
// the recording manager's hand-over (through
// `FrameUploader::resolve_session_for_offline_id`, which calls this) use it.
#pragma once

#include <optional>
#include <string>

#include "runtime/executor.h"

namespace tolvex::uploads {

class FrameStore;

// When the pending group <frames root>/<user>/pending/<pending_group_id>
// exists and the connectivity probe says online: creates a backend session
// ("Desktop Recording", meeting id = `pending_group_id`, platform "desktop",
// reason "desktop_app"), moves the group's frame folders into the session's
// group, removes the pending group once it is empty, makes the new session
// the store's resolved session and answers its id. None when there is no such
// group (an id that is not one plain folder name counts as none), when
// offline, and when the creation fails (logged at error level and reported:
// "[resolve_session_for_offline_id] Couldn't create a session for offline
// SessionID <id>, <error>").
//
// Single flight per id: a call made while another for the same id runs waits
// for it and answers its result, so one id makes at most one session. Never
// fails toward its caller; holds no lock across the request or the moves (the
// file work runs on the runtime's blocking pool).
//
//   auto session = co_await resolve_session_for_offline_id(*store, *item.metadata.offline_id);
[[nodiscard]] runtime::Awaitable<std::optional<std::string>> resolve_session_for_offline_id(
    FrameStore& store, std::string pending_group_id);

}  // namespace tolvex::uploads
