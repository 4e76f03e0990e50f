/*
 * Takes snapshots of the processes in /proc and turns the growth of their CPU ticks between two
 * refreshes into percentages. A refresh builds a new table by pid, compares it with the previous
 * one and then replaces it, so ended processes drop out. Process lookups read the last table and
 * not /proc. There is no lock, so a refresh must not overlap with lookups on another thread.
 */
#include "platform/linux/process_sampler.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace tolvex::platform::linux_impl {

namespace {

// The whole text must be a number that fits 32 bits, so "self", "12a" and an empty name give
// nothing. This is what picks the process folders out of /proc.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct StatLine {
  std::uint32_t parent = 0;
  std::uint64_t cpu_ticks = 0;  // utime + stime
  std::uint64_t rss_pages = 0;
};

// The fields after the command's closing ")": state is field 3, the parent
// 4, utime 14, stime 15, rss 24 (numbered as proc(5) does).
std::optional<StatLine> read_stat(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A process may end between the listing and this open, so a failure just means there is nothing
  // to report.
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  // The last ")" is the right one because a command name may hold its own: "7 (a) b) S 1" leaves "
  // S 1".
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  StatLine line;
  // Walks the fields in order, as they can't be indexed. A text that ends before field 24 is
  // refused whole.
  for (int number = 3; number <= 24; ++number) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto length = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view field = rest.substr(0, length);
    rest.remove_prefix(length);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The state letter and negative fields don't parse as unsigned; they are passed over without
    // ending the walk.
    const bool numeric = ec == std::errc();
    if (number == 4 && numeric) line.parent = static_cast<std::uint32_t>(value);
    if ((number == 14 || number == 15) && numeric) line.cpu_ticks += value;
    if (number == 24 && numeric) line.rss_pages = value;
  }
  return line;
}

class ProcSampler final : public ProcessSampler {
 public:
  ProcSampler()
      : ticks_per_second_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
        page_size_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {
    refresh();
  }

  void refresh() override {
    const auto now = runtime::clock().monotonic_now();
    // Zero on the first refresh, which leaves every percentage at 0.
    const double seconds = last_ ? std::chrono::duration<double>(now - *last_).count() : 0.0;
    std::map<std::uint32_t, Entry> next;
    if (DIR* dir = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(dir)) {
        const auto pid = parse_pid(entry->d_name);
        if (!pid) continue;
        const auto stat = read_stat(*pid);
        if (!stat) continue;
        Entry e{.sample = {.pid = *pid, .parent = stat->parent, .cpu_percent = 0,
                           .memory_bytes = stat->rss_pages * page_size_},
                .cpu_ticks = stat->cpu_ticks};
        // Fewer ticks than before means the pid now belongs to another process, so its figure
        // stays 0 until the next refresh.
        if (auto before = entries_.find(*pid); before != entries_.end() && seconds > 0 &&
                                                before->second.cpu_ticks <= stat->cpu_ticks) {
          // At 100 ticks per second, growth of 50 ticks is 0.5 s of CPU; over 2 s that gives 25.
          // One full core is 100, so a process with several busy threads can exceed it.
          const double used = static_cast<double>(stat->cpu_ticks - before->second.cpu_ticks) / ticks_per_second_;
          e.sample.cpu_percent = used / seconds * 100.0;
        }
        next.emplace(*pid, e);
      }
      ::closedir(dir);
    }
    // Replaced even when /proc could not be opened; the table is then empty.
    entries_ = std::move(next);
    last_ = now;
  }

  std::optional<std::uint32_t> current_pid() const override { return static_cast<std::uint32_t>(::getpid()); }

  std::optional<ProcessSample> process(std::uint32_t pid) const override {
    const auto found = entries_.find(pid);
    if (found == entries_.end()) return std::nullopt;
    return found->second.sample;
  }

  std::vector<ProcessSample> processes() const override {
    std::vector<ProcessSample> out;
    out.reserve(entries_.size());
    for (const auto& [pid, e] : entries_) out.push_back(e.sample);
    return out;
  }

  unsigned cpu_count() const override {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Zero means that the count is unknown.
    return n > 0 ? static_cast<unsigned>(n) : 0;
  }

 private:
  struct Entry {
    ProcessSample sample;
    // The raw total, kept so that the next refresh can take the difference.
    std::uint64_t cpu_ticks = 0;
  };
  const double ticks_per_second_;
  const std::uint64_t page_size_;
  std::map<std::uint32_t, Entry> entries_;
  std::optional<runtime::Instant> last_;
};

}  // namespace

std::unique_ptr<ProcessSampler> make_process_sampler() { return std::make_unique<ProcSampler>(); }

}  // namespace tolvex::platform::linux_impl
