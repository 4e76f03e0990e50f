// platform/mic_sessions: which processes hold a microphone: the capture
// endpoints and, per endpoint, the capture sessions of its clients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

enum class MicSessionState : std::uint8_t { Active, Inactive, Expired };

// One client's capture session on an endpoint.
struct MicSession {
  std::uint32_t pid = 0;
  MicSessionState state = MicSessionState::Active;
  friend bool operator==(const MicSession&, const MicSession&) = default;
};

// The capture sessions of the microphones, read by one thread (the meeting
// detector's): `thread_init` once on that thread, then per tick
// `capture_endpoints` and `endpoint_sessions` of each endpoint it named.
// A session whose details cannot be read is left out of its endpoint's list.
//
// Threading: one thread; an implementation may keep per-thread state (a
// connection) from call to call.
//
//   if (!mic->thread_init()) return;
//   for (auto& id : mic->capture_endpoints().value()) auto sessions = mic->endpoint_sessions(id);
class MicSessions {
 public:
  virtual ~MicSessions() = default;
  // Prepares the calling thread.
  [[nodiscard]] virtual Result<void> thread_init() = 0;
  // The active capture endpoints (microphones, not monitors of outputs), by
  // an id that `endpoint_sessions` takes.
  [[nodiscard]] virtual Result<std::vector<std::string>> capture_endpoints() = 0;
  // The capture sessions of one endpoint named by the last `capture_endpoints`.
  [[nodiscard]] virtual Result<std::vector<MicSession>> endpoint_sessions(const std::string& endpoint) = 0;
};

}  // namespace tolvex::platform
