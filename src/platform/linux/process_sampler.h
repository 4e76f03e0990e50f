// platform/linux: the process sampler over /proc.
#pragma once

#include <memory>

#include "platform/process_sampler.h"

namespace tolvex::platform::linux_impl {

// Reads /proc/<pid>/stat of every process: the parent, utime + stime (CPU %
// from their growth over the wall time between two refreshes) and the
// resident pages; the processors online from sysconf. Created loaded (one
// refresh done), so the next refresh gives the first CPU figures.
[[nodiscard]] std::unique_ptr<ProcessSampler> make_process_sampler();

}  // namespace tolvex::platform::linux_impl
