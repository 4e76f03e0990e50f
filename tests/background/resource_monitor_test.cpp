// The resource monitor: CPU over the process tree divided by the processors
// (simulated sampler), the real sampler seeing a busy child, the folder walk
// that does not follow links, the recordings folder, and the gate that leaves
// the byte counters to add up.
#include "background/resource_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "backend/middleware.h"
#include "background/otel_service.h"
#include "core/fakes.h"
#include "platform/linux/process_sampler.h"
#include "platform/sim/process_sampler.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fixed_feature_gates.h"
#include "support/temp_dir.h"

namespace tolvex::background {
namespace {

using namespace std::chrono_literals;

// Runs ResourceMonitor on a simulated process table and checks which gauges reach a ManualReader.
// The fixture connects sampler, byte counters, settings and metrics service; a test builds a
// monitor from them, runs tick() for one measurement and reads the result with collected().
// Collecting empties the reader, so each call shows only what was recorded since the one before.
// The folder walk and the real Linux sampler are tested without the fixture. The helper here
// creates the parent folders and a file of the given size, so that the expected sums are known.
void write(const std::filesystem::path& path, std::size_t bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << std::string(bytes, 'x');
}

// The process under test is 100 and its only direct child 101. The other two have large memory
// values, so counting either by mistake would change the result clearly.
struct ResourceMonitorTest : core::testing::CoreFixture {
  ResourceMonitorTest() {
    // The test holds the same reader that the service's provider records into, which lets it
    // collect without an exporter.
    service->install(reader, nullptr, std::make_shared<MeterProvider>(reader, MetricAttributes{}, "desktop"));
    sampler->set_cpu_count(8);
    sampler->set_current_pid(100);
    sampler->put({.pid = 100, .parent = 1, .cpu_percent = 120, .memory_bytes = 1000});
    sampler->put({.pid = 101, .parent = 100, .cpu_percent = 80, .memory_bytes = 500});
    sampler->put({.pid = 102, .parent = 101, .cpu_percent = 400, .memory_bytes = 9000});  // a grandchild
    // Shares its parent with the process under test but is not below it, so it must not be
    // counted.
    sampler->put({.pid = 103, .parent = 1, .cpu_percent = 50, .memory_bytes = 9000});
  }
  // Members are destroyed in reverse order, so the runtime declared first would go last. Shutting
  // it down here ends its work before the reader, service and sampler it may use are gone.
  ~ResourceMonitorTest() override { rt.shutdown(); }

  // Does not measure by itself; a test calls tick(). The gates are passed in because they decide
  // whether anything is measured.
  ResourceMonitor monitor(std::shared_ptr<core::FeatureGates> with_gates, std::vector<std::filesystem::path> folders = {}) {
    return ResourceMonitor({.runtime = rt,
                            .folders = std::move(folders),
                            .metrics = service,
                            .gates = std::move(with_gates),
                            .settings = settings,
                            .network = network,
                            .make_sampler = [s = sampler] {
                              // The test keeps the simulation; the monitor gets a view on it.
                              struct View final : platform::ProcessSampler {
                                std::shared_ptr<platform::sim::SimProcessSampler> s;
                                explicit View(std::shared_ptr<platform::sim::SimProcessSampler> p) : s(std::move(p)) {}
                                // Passed on to the simulation, so its count of refreshes shows
                                // whether the monitor sampled at all.
                                void refresh() override { s->refresh(); }
                                std::optional<std::uint32_t> current_pid() const override { return s->current_pid(); }
                                std::optional<platform::ProcessSample> process(std::uint32_t pid) const override {
                                  return s->process(pid);
                                }
                                std::vector<platform::ProcessSample> processes() const override { return s->processes(); }
                                unsigned cpu_count() const override { return s->cpu_count(); }
                              };
                              // Each view shares the one simulation, so a change the test makes
                              // after building the monitor, such as removing the current pid, is
                              // seen at the next tick.
                              return std::unique_ptr<platform::ProcessSampler>(std::make_unique<View>(s));
                            }});
  }

  // The gauge values of the batch, by name and attribute value.
  std::map<std::string, double> collected() {
    // Histograms are left out, and only the first attribute goes into the key: the sent bytes are
    // found under "desktop.network_io:send", a gauge without attributes under its plain name.
    std::map<std::string, double> out;
    for (const MetricData& m : reader->collect().metrics) {
      for (const GaugePoint& p : m.gauge_points) {
        out[m.name + (p.attributes.empty() ? "" : ":" + p.attributes[0].value)] = p.value;
      }
    }
    return out;
  }

  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<ManualReader> reader = std::make_shared<ManualReader>();
  std::shared_ptr<OtelService> service = std::make_shared<OtelService>();
  std::shared_ptr<platform::sim::SimProcessSampler> sampler = std::make_shared<platform::sim::SimProcessSampler>();
  std::shared_ptr<backend::NetworkBytesAccumulator> network = std::make_shared<backend::NetworkBytesAccumulator>();
};

TEST_F(ResourceMonitorTest, RecordsCpuOfTheProcessAndItsChildrenPerProcessorMemoryDiskAndTraffic) {
  tolvex::testing::TempDir data;
  write(data.path() / "a.bin", 10);
  write(data.path() / "sub" / "b.bin", 5);
  network->bytes_sent = 300;
  network->bytes_received = 700;
  // The second folder does not exist and must add nothing without spoiling the sum of the first,
  // 10 + 5 = 15 bytes, which includes the subfolder.
  auto m = monitor(std::make_shared<tolvex::testing::FixedFeatureGates>(true), {data.path(), data.path() / "missing"});
  rt.block_on(m.tick());
  const auto values = collected();
  EXPECT_EQ(values.at("desktop.cpu_usage"), 25.0) << "(120 + 80) / 8; the grandchild and the stranger left out";
  // 1000 + 500, over the same two processes as the CPU value.
  EXPECT_EQ(values.at("desktop.memory_usage"), 1500.0);
  EXPECT_EQ(values.at("desktop.disk_storage"), 15.0);
  EXPECT_EQ(values.at("desktop.network_io:send"), 300.0);
  EXPECT_EQ(values.at("desktop.network_io:receive"), 700.0);
  // A tick takes the counted bytes away, so the next one reports only new traffic.
  EXPECT_EQ(network->bytes_sent, 0u);

  rt.block_on(m.tick());
  const auto again = collected();
  // at() throws for a missing key, so this also proves that the gauge was recorded.
  EXPECT_EQ(again.at("desktop.network_io:send"), 0.0) << "no traffic still records 0";
  EXPECT_EQ(again.at("desktop.network_io:receive"), 0.0);

  // Without its own pid the monitor records nothing in that tick, not even the disk and traffic
  // gauges, which do not depend on it.
  sampler->set_current_pid(std::nullopt);
  rt.block_on(m.tick());
  EXPECT_EQ(logs.count("[resource_monitor] could not get current PID"), 1u);
  EXPECT_TRUE(collected().empty());
}

TEST_F(ResourceMonitorTest, GateOffMeasuresNothingAndKeepsTheByteCounters) {
  network->bytes_sent = 42;
  auto gates = std::make_shared<tolvex::testing::FixedFeatureGates>(false);
  auto m = monitor(gates);
  rt.block_on(m.tick());
  // A second tick shows that the gate is asked anew each time and that the bytes stay in place
  // over several ticks.
  rt.block_on(m.tick());
  EXPECT_TRUE(collected().empty());
  EXPECT_EQ(network->bytes_sent, 42u);
  EXPECT_EQ(gates->asked(), (std::vector<std::string>{"desktop_otel_metric_tracking", "desktop_otel_metric_tracking"}));
  // The gate is asked before the sampler is refreshed, so a closed gate costs no walk over the
  // processes.
  EXPECT_EQ(sampler->refreshes(), 0u);
}

TEST(DirectorySize, CountsFilesAndLinksByTheirOwnSizeWithoutFollowingThem) {
  tolvex::testing::TempDir root;
  write(root.path() / "data" / "one.bin", 10);
  write(root.path() / "big" / "huge.bin", 100000);
  // On Linux the size of a symbolic link is the length of the path it stores, so the test keeps
  // that exact text. The expected size is 10 plus its length; following the link would add 100000
  // instead.
  const std::string target = (root.path() / "big").string();
  std::filesystem::create_directory_symlink(target, root.path() / "data" / "link");
  EXPECT_EQ(directory_size(root.path() / "data"), 10 + target.size()) << "the link's own size, not its target's";
  // A folder that does not exist has size 0 and raises no error.
  EXPECT_EQ(directory_size(root.path() / "nothing"), 0u);
}

TEST_F(ResourceMonitorTest, TheRecordingsFolderIsMeasuredWhenRecordingsAreSaved) {
  const std::vector<std::filesystem::path> folders{"/data", "/logs"};
  // With the settings untouched the list comes back unchanged.
  EXPECT_EQ(disk_usage_folders(settings.get(), folders), folders);
  ASSERT_TRUE(settings->set_app_setting("save_recordings_to_computer", json::Value(true)));
  ASSERT_TRUE(settings->set_app_setting("recording_location", json::Value("/data/recordings")));
  EXPECT_EQ(disk_usage_folders(settings.get(), folders),
            (std::vector<std::filesystem::path>{"/data", "/logs", "/data/recordings"}));
  // Without settings the fixed folders are still measured, although saving is switched on in the
  // fixture's own settings.
  EXPECT_EQ(disk_usage_folders(nullptr, folders), folders);
}

TEST(ProcSampler, SeesABusyChildsCpuAndItsParent) {
  tolvex::testing::TempDir dir;
  // The loop does no waiting, so the child uses whatever processor time it is given.
  tolvex::testing::ChildProcess busy({"/bin/sh", "-c", "while :; do :; done"}, {}, dir.path() / "out.txt");
  auto sampler = platform::linux_impl::make_process_sampler();
  // Gives the child time to build up some CPU use before the one refresh that measures it.
  std::this_thread::sleep_for(300ms);
  sampler->refresh();
  const auto own = sampler->current_pid();
  ASSERT_EQ(own, static_cast<std::uint32_t>(::getpid()));
  const auto pids = process_tree_pids(*sampler, *own);
  // The child was started by this process, so it has to be in the tree built from the own pid.
  EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(busy.pid())), pids.end());
  const auto child = sampler->process(static_cast<std::uint32_t>(busy.pid()));
  ASSERT_TRUE(child);
  // A busy loop uses most of one processor when it has one; on a loaded
  // machine it gets less, but never none.
  EXPECT_GT(child->cpu_percent, 2.0) << "the sampler sees the busy child's CPU";
  EXPECT_GT(child->memory_bytes, 0u);
  EXPECT_GT(sampler->cpu_count(), 0u);
  // The loop never ends by itself. The wait after the signal matters: a killed child stays in the
  // process table until its parent has waited for it, and the refresh below could still find it.
  busy.signal(SIGKILL);
  (void)busy.wait_exit();
  sampler->refresh();
  EXPECT_FALSE(sampler->process(static_cast<std::uint32_t>(busy.pid()))) << "an ended process is removed";
}

}  // namespace
}  // namespace tolvex::background
