/*
 * Serves process data from a map that the setters fill, with one mutex around each access. Results
 * are copies, so a later put or remove does not alter what a caller already holds. refresh leaves
 * the data as it is and only advances a counter that refreshes reports.
 */
#include "platform/sim/process_sampler.h"

namespace tolvex::platform::sim {

void SimProcessSampler::refresh() {
  const std::lock_guard lock(mutex_);
  ++refreshes_;
}

std::optional<std::uint32_t> SimProcessSampler::current_pid() const {
  const std::lock_guard lock(mutex_);
  return current_pid_;
}

std::optional<ProcessSample> SimProcessSampler::process(std::uint32_t pid) const {
  const std::lock_guard lock(mutex_);
  const auto found = processes_.find(pid);
  // An unknown pid is an ordinary empty answer, not an error.
  if (found == processes_.end()) return std::nullopt;
  return found->second;
}

std::vector<ProcessSample> SimProcessSampler::processes() const {
  const std::lock_guard lock(mutex_);
  std::vector<ProcessSample> out;
  // The map is ordered by key, so the list comes out by ascending pid.
  for (const auto& [pid, p] : processes_) out.push_back(p);
  return out;
}

unsigned SimProcessSampler::cpu_count() const {
  const std::lock_guard lock(mutex_);
  return cpu_count_;
}

void SimProcessSampler::put(ProcessSample sample) {
  const std::lock_guard lock(mutex_);
  // The sample's own pid is the key; putting the same pid again replaces the earlier sample.
  processes_[sample.pid] = sample;
}

void SimProcessSampler::remove(std::uint32_t pid) {
  const std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

void SimProcessSampler::set_current_pid(std::optional<std::uint32_t> pid) {
  const std::lock_guard lock(mutex_);
  current_pid_ = pid;
}

void SimProcessSampler::set_cpu_count(unsigned count) {
  const std::lock_guard lock(mutex_);
  cpu_count_ = count;
}

unsigned SimProcessSampler::refreshes() const {
  const std::lock_guard lock(mutex_);
  return refreshes_;
}

}  // namespace tolvex::platform::sim
