// platform/process_sampler: the CPU and memory use of processes, sampled on
// demand, and the number of logical processors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tolvex::platform {

// One process as the last refresh saw it.
struct ProcessSample {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  // CPU time used between the two latest refreshes, as a percentage of one
  // processor (200 = two processors busy); 0 for a process first seen.
  double cpu_percent = 0;
  std::uint64_t memory_bytes = 0;  // resident
};

// Threading: one user at a time (the caller holds its own lock).
//
//   sampler->refresh();
//   if (auto p = sampler->process(pid)) total += p->cpu_percent;
class ProcessSampler {
 public:
  virtual ~ProcessSampler() = default;
  // Reads every process's CPU and memory anew; ended processes are removed.
  virtual void refresh() = 0;
  // This process's id; none when it cannot be told.
  [[nodiscard]] virtual std::optional<std::uint32_t> current_pid() const = 0;
  [[nodiscard]] virtual std::optional<ProcessSample> process(std::uint32_t pid) const = 0;
  // Every known process, in the sampler's order.
  [[nodiscard]] virtual std::vector<ProcessSample> processes() const = 0;
  [[nodiscard]] virtual unsigned cpu_count() const = 0;
};

}  // namespace tolvex::platform
