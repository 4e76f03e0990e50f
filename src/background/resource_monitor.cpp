/*
 * Samples the process tree and sums the folders, then writes the results as gauges. A tick has two
 * halves: CPU and memory are read under the sampler lock, then the lock is released before the
 * coroutine suspends on the folder walk, and disk and traffic follow when it resumes. The state
 * sits behind a shared pointer that the service callback and a running tick both hold, so a tick
 * can finish after the monitor object is gone.
 */
#include "background/resource_monitor.h"

#include <utility>

#include "backend/middleware.h"
#include "core/app_settings.h"
#include "core/feature_gates.h"
#include "core/metrics.h"
#include "log/log.h"

namespace tolvex::background {

std::vector<std::uint32_t> process_tree_pids(const platform::ProcessSampler& sampler, std::uint32_t own) {
  std::vector<std::uint32_t> pids{own};
  for (const platform::ProcessSample& p : sampler.processes()) {
    // The second test covers a process listed as its own parent, which would otherwise be summed
    // twice. With own 10, a process 11 under 10 and a process 12 under 11, the result is 10, 11.
    if (p.parent == own && p.pid != own) pids.push_back(p.pid);
  }
  return pids;
}

std::vector<std::filesystem::path> disk_usage_folders(core::AppSettingsService* settings,
                                                      std::vector<std::filesystem::path> folders) {
  if (settings == nullptr) return folders;
  if (auto current = settings->get_app_settings(); current && current->settings.save_recordings_to_computer) {
    folders.push_back(current->settings.recording_location);
  }
  return folders;
}

std::uint64_t directory_size(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing. Unlike the entries
  // below it, a starting folder that is itself a link is opened through the link.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // The increment has rewritten ec by now, so a failure on the previous entry does not end the
    // walk. Only a failure to read on does, and the sum so far is returned.
    if (ec) break;
    // The entry itself (lstat): a link is never followed.
    const auto status = std::filesystem::symlink_status(it->path(), ec);
    if (ec) continue;
    if (std::filesystem::is_directory(status)) {
      // A link to a folder takes the next branch, so a link pointing back up the tree cannot make
      // this recursion endless.
      total += directory_size(it->path());
    } else if (std::filesystem::is_symlink(status)) {
      // A link's own size is the length of the path it holds.
      const auto target = std::filesystem::read_symlink(it->path(), ec);
      if (!ec) total += target.native().size();
    } else if (std::filesystem::is_regular_file(status)) {
      // This is the file's length, not the disk blocks it occupies. Other kinds of entry, such as
      // sockets, add nothing.
      const auto size = std::filesystem::file_size(it->path(), ec);
      if (!ec) total += size;
    }
  }
  return total;
}

void record_network_io(core::Metrics& metrics, backend::NetworkBytesAccumulator& network) {
  // Reading and zeroing are one step, so bytes added meanwhile land in this measure or the next
  // and are not lost.
  const std::uint64_t sent = network.bytes_sent.exchange(0);
  const std::uint64_t received = network.bytes_received.exchange(0);
  metrics.record_gauge_with_attributes(core::OtelMetric::NetworkIo, static_cast<double>(sent),
                                       {{"direction", "send"}});
  metrics.record_gauge_with_attributes(core::OtelMetric::NetworkIo, static_cast<double>(received),
                                       {{"direction", "receive"}});
}

struct ResourceMonitor::State {
  explicit State(Neighbours neighbours) : n(std::move(neighbours)) {}

  Neighbours n;
  std::mutex sampler_mutex;  // guards sampler; held from the refresh to the memory sum
  std::unique_ptr<platform::ProcessSampler> sampler;

  // Check and creation share one lock, so a start and a tick at the same time cannot make two
  // samplers. If the factory returns null, the next tick tries again. Do not call it with
  // sampler_mutex held: the mutex is not recursive.
  void ensure_sampler() {
    const std::lock_guard lock(sampler_mutex);
    if (!sampler && n.make_sampler) sampler = n.make_sampler();
  }

  static runtime::Awaitable<void> tick(std::shared_ptr<State> self) {
    const Neighbours& n = self->n;
    if (!n.gates || !n.gates->check_gate(kResourceMonitorGate)) co_return;
    self->ensure_sampler();
    {
      // This block must end before the co_await below, because a std::mutex has to be unlocked by
      // the thread that locked it and the coroutine may resume on another.
      const std::lock_guard lock(self->sampler_mutex);
      if (!self->sampler) co_return;
      platform::ProcessSampler& sampler = *self->sampler;
      sampler.refresh();
      const auto own = sampler.current_pid();
      if (!own) {
        log::warn(kResourceMonitorLogTarget, "[resource_monitor] could not get current PID");
        co_return;
      }
      const auto pids = process_tree_pids(sampler, *own);
      double cpu = 0;
      double memory = 0;
      for (std::uint32_t pid : pids) {
        if (auto p = sampler.process(pid)) {
          cpu += p->cpu_percent;
          memory += static_cast<double>(p->memory_bytes);
        }
      }
      // Two processes at 150 and 50 percent on 8 processors give 25. A count of zero skips the
      // gauge instead of dividing by it.
      if (const unsigned count = sampler.cpu_count(); count != 0 && n.metrics) {
        n.metrics->record_gauge(core::OtelMetric::CpuUsage, cpu / count);
      }
      if (n.metrics) n.metrics->record_gauge(core::OtelMetric::MemoryUsage, memory);
    }
    auto settings = n.settings;
    auto folders = n.folders;
    // The closure owns its copies because it runs on another thread. The settings are read inside
    // it, so a changed recordings folder counts from the next walk.
    auto walk = [settings, folders]() {
      std::uint64_t total = 0;
      for (const auto& folder : disk_usage_folders(settings.get(), folders)) total += directory_size(folder);
      return total;
    };
    auto walking = runtime::spawn_blocking(std::move(walk));
    const std::uint64_t total = co_await std::move(walking);
    if (n.metrics) n.metrics->record_gauge(core::OtelMetric::DiskStorage, static_cast<double>(total));
    // Without a metrics service the counters are not drained. Traffic during the walk still
    // belongs to this tick.
    if (n.metrics && n.network) record_network_io(*n.metrics, *n.network);
  }
};

ResourceMonitor::ResourceMonitor(Neighbours neighbours)
    : state_(std::make_shared<State>(std::move(neighbours))) {}

void ResourceMonitor::start(std::stop_token stop) {
  state_->ensure_sampler();
  auto state = state_;
  (void)core::spawn_background_service(state_->n.runtime, "resource_monitor", std::chrono::seconds(60),
                                       std::move(stop), [state] { return State::tick(state); });
}

runtime::Awaitable<void> ResourceMonitor::tick() { return State::tick(state_); }

}  // namespace tolvex::background
