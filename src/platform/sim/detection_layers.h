// platform/sim: scripted microphone sessions, processes and windows, for the
// meeting detector's tests and the simulated tier.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mic_sessions.h"
#include "platform/processes.h"
#include "platform/top_level_windows.h"

namespace tolvex::platform::sim {

// One endpoint of a scripted snapshot: its id and what `endpoint_sessions`
// answers for it (a failure included).
struct SimEndpoint {
  std::string id;
  Result<std::vector<MicSession>> sessions;
};
using SimSnapshot = Result<std::vector<SimEndpoint>>;

// Each `capture_endpoints` call takes the next scripted snapshot; once the
// script is used up, the last one stays. Before any is scripted: no endpoints.
//
// Threading: any thread.
//
//   mic->push({SimEndpoint{"mic", std::vector<MicSession>{{4242, MicSessionState::Active}}}});
//   mic->push(fail("device gone"));   // the tick after: the enumeration fails
class SimMicSessions final : public MicSessions {
 public:
  Result<void> thread_init() override;
  Result<std::vector<std::string>> capture_endpoints() override;
  Result<std::vector<MicSession>> endpoint_sessions(const std::string& endpoint) override;

  void push(SimSnapshot snapshot);
  void fail_thread_init(std::string message);
  [[nodiscard]] int enumerations() const;

 private:
  mutable std::mutex mutex_;  // guards every member below
  std::deque<SimSnapshot> script_;
  SimSnapshot current_ = std::vector<SimEndpoint>{};
  std::optional<std::string> init_failure_;
  int enumerations_ = 0;
};

// Processes as a test sets them: image paths, parents, descriptions and the
// own pid (a pid without a path is gone). Threading: any thread.
class SimProcesses final : public Processes {
 public:
  explicit SimProcesses(std::uint32_t own_pid = 1000) : own_pid_(own_pid) {}

  std::optional<std::string> image_path(std::uint32_t pid) override;
  std::map<std::uint32_t, std::uint32_t> parent_map() override;
  std::optional<std::string> file_description(const std::string& path) override;
  std::uint32_t own_pid() override;

  // A process: its executable and parent (0: none known).
  void add(std::uint32_t pid, std::string image, std::uint32_t parent = 0);
  void remove(std::uint32_t pid);
  void set_description(std::string path, std::string description);
  [[nodiscard]] int parent_walks() const;

 private:
  mutable std::mutex mutex_;  // guards every member below
  std::uint32_t own_pid_;
  std::map<std::uint32_t, std::string> images_;
  std::map<std::uint32_t, std::uint32_t> parents_;
  std::map<std::string, std::string> descriptions_;
  int parent_walks_ = 0;
};

// The windows a test sets, or a failure. Threading: any thread.
class SimTopLevelWindows final : public TopLevelWindows {
 public:
  Result<std::vector<TopLevelWindow>> top_level_windows() override;
  void set(Result<std::vector<TopLevelWindow>> windows);
  // A visible window of `pid` with `title`, above the others.
  void add(std::uint32_t pid, std::string title);

 private:
  mutable std::mutex mutex_;  // guards windows_ and next_id_
  Result<std::vector<TopLevelWindow>> windows_ = std::vector<TopLevelWindow>{};
  std::uint64_t next_id_ = 1;
};

}  // namespace tolvex::platform::sim
