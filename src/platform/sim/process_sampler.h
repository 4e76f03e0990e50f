// platform/sim: a process sampler the tests script.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/process_sampler.h"

namespace tolvex::platform::sim {

// Answers what the test put: the processes (in pid order), the own pid and
// the processor count; a refresh only counts itself. Thread-safe.
class SimProcessSampler final : public ProcessSampler {
 public:
  void refresh() override;
  [[nodiscard]] std::optional<std::uint32_t> current_pid() const override;
  [[nodiscard]] std::optional<ProcessSample> process(std::uint32_t pid) const override;
  [[nodiscard]] std::vector<ProcessSample> processes() const override;
  [[nodiscard]] unsigned cpu_count() const override;

  void put(ProcessSample sample);
  void remove(std::uint32_t pid);
  void set_current_pid(std::optional<std::uint32_t> pid);
  void set_cpu_count(unsigned count);
  [[nodiscard]] unsigned refreshes() const;

 private:
  mutable std::mutex mutex_;  // guards every member below
  std::map<std::uint32_t, ProcessSample> processes_;
  std::optional<std::uint32_t> current_pid_;
  unsigned cpu_count_ = 1;
  unsigned refreshes_ = 0;
};

}  // namespace tolvex::platform::sim
