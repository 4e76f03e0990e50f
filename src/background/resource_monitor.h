// background/resource_monitor: once a minute, while the gate
// "desktop_otel_metric_tracking" is on, records the program's own footprint
// on the metrics service: CPU and memory of its process and direct children,
// the size of its folders, and the backend traffic since the last measure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/background_service.h"
#include "platform/process_sampler.h"
#include "runtime/executor.h"

namespace tolvex::backend {
struct NetworkBytesAccumulator;
}
namespace tolvex::core {
class AppSettingsService;
class FeatureGates;
class Metrics;
}  // namespace tolvex::core

namespace tolvex::background {

inline constexpr std::string_view kResourceMonitorLogTarget =
    "tolvex_desktop::services::background_services::resource_monitor";
inline constexpr std::string_view kResourceMonitorGate = "desktop_otel_metric_tracking";

// The own id followed by every process whose parent it is, in the sampler's
// order (grandchildren are not counted).
[[nodiscard]] std::vector<std::uint32_t> process_tree_pids(const platform::ProcessSampler& sampler,
                                                           std::uint32_t own);

// `folders`, plus the recordings folder when the settings say recordings are
// saved to the computer (unreadable settings: `folders` as given).
[[nodiscard]] std::vector<std::filesystem::path> disk_usage_folders(core::AppSettingsService* settings,
                                                                    std::vector<std::filesystem::path> folders);

// The size of every file below `folder`, by lstat: a symbolic link counts
// its own size and is not followed. A folder or entry that cannot be read
// counts 0.
[[nodiscard]] std::uint64_t directory_size(const std::filesystem::path& folder);

// Takes both byte counters back to 0 and records them as "desktop.network_io"
// with direction "send" and "receive", also when 0.
void record_network_io(core::Metrics& metrics, backend::NetworkBytesAccumulator& network);

// The always-run service "resource_monitor" (60 s, first tick at once).
class ResourceMonitor final : public core::BackgroundService {
 public:
  struct Neighbours {
    runtime::Runtime& runtime;
    std::vector<std::filesystem::path> folders;  // the data folder, the log folder
    std::shared_ptr<core::Metrics> metrics;
    std::shared_ptr<core::FeatureGates> gates;            // null: the gate is off
    std::shared_ptr<core::AppSettingsService> settings;   // null: no recordings folder
    std::shared_ptr<backend::NetworkBytesAccumulator> network;
    // Makes the sampler, loaded once, when the service starts.
    std::function<std::unique_ptr<platform::ProcessSampler>()> make_sampler;
  };
  explicit ResourceMonitor(Neighbours neighbours);

  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return false; }

  // One tick: gate off does nothing (the byte counters keep adding up); no
  // own pid warns "[resource_monitor] could not get current PID" and ends;
  // otherwise records CPU (the sum over the process tree divided by the
  // processors), memory, disk (the folder walk on the blocking pool) and
  // the traffic. Creates the sampler when `start` has not.
  [[nodiscard]] runtime::Awaitable<void> tick();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvex::background
