// Telemetry benchmark, each measure beside a peer in the same run:
// - `track` (stamp and queue one event) beside one call of the analytics
//   client's encoder on the same event;
// - one drain of 50 events posted by the analytics client, and one OTLP
//   metrics export (its bytes and encode time), each beside `curl` posting
//   the same body to the same endpoint of the local service;
// - the resource monitor's folder walk over 10,000 files, and one whole tick
//   of the monitor (the process tree from /proc, memory, that walk, the
//   traffic, recorded as gauges), each beside `du -s` of the same files.
// Prints one line per measure with the best of `--rounds` (5 by default), and
// "ratio: resource_tick_10000_files <tick / du -s>".
//
//   telemetry_bench [--rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "backend/middleware.h"
#include "backend/online_status.h"
#include "background/analytics_service.h"
#include "background/metrics_core.h"
#include "background/otel_service.h"
#include "background/resource_monitor.h"
#include "core/analytics_plugin.h"
#include "net/trust.h"
#include "platform/linux/process_sampler.h"
#include "runtime/runtime.h"
#include "support/fixed_feature_gates.h"
#include "support/local_service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tolvex;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "telemetry_bench: %s\n", message.c_str());
  std::exit(1);
}

template <class F>
double best_ms(int rounds, F&& f) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  auto started = testing::LocalService::start();
  if (!started) die(started.error().message());
  auto& service = **started;
  if (!net::configure_trust(service.ca_file())) die("trust");
  runtime::Runtime rt;
  testing::TempDir dir;

  // track beside the encoder.
  auto queue = *background::MixpanelEventQueue::create(background::kMixpanelQueueCapacity);
  auto online = std::make_shared<backend::OnlineStatusService>("http://127.0.0.1:1/generate_204", [](bool) {});
  background::MixpanelService mixpanel(queue, online);
  auto plugin = std::make_shared<core::AnalyticsPluginState>(
      core::AnalyticsPluginConfig{"tok123", service.https_base_url() + "/telemetry/analytics"});
  plugin->identify("1001");
  background::AnalyticsClient client(plugin, nullptr);
  const json::Object props{{"session_id", "s-1"}, {"meeting_platform", "zoom"}, {"mic_active_frames", 400}};
  constexpr int kCalls = 5000;
  const double track_ms = best_ms(rounds, [&] {
    for (int i = 0; i < kCalls; ++i) mixpanel.track("desktop_user_stopped_recording", background::kNativeTags, props);
    (void)queue->drain(kCalls, false, true, {});
  });
  const background::QueuedMixpanelEvent one{"desktop_user_stopped_recording", props};
  const double encode_ms = best_ms(rounds, [&] {
    for (int i = 0; i < kCalls; ++i) (void)client.encode(std::span(&one, 1));
  });
  std::printf("track_us %.3f encode_us %.3f ratio %.2f\n", track_ms * 1000 / kCalls, encode_ms * 1000 / kCalls,
              track_ms / encode_ms);

  // One drain of 50 beside curl.
  std::vector<background::QueuedMixpanelEvent> fifty(50, one);
  const auto batch_body = client.encode(fifty);
  if (!batch_body) die(batch_body.error().message());
  const double drain_ms = best_ms(rounds, [&] {
    if (!rt.block_on(client.send(fifty)).value_or(Result<void>(fail("no answer")))) die("analytics send failed");
  });
  std::ofstream(dir.path() / "events.json") << *batch_body;
  const std::string curl = "curl -sf -o /dev/null --cacert '" + service.ca_file().string() + "' ";
  const double curl_events_ms = best_ms(rounds, [&] {
    run(curl + "-H 'Content-Type: application/json' --data-binary @'" + (dir.path() / "events.json").string() +
        "' " + service.https_base_url() + "/telemetry/analytics/events");
  });
  std::printf("drain50_ms %.3f curl_ms %.3f bytes %zu\n", drain_ms, curl_events_ms, batch_body->size());

  // One OTLP export beside curl.
  auto reader = std::make_shared<background::ManualReader>();
  background::MeterProvider provider(reader, background::otel_resource("Linux"), "desktop");
  const auto meter = provider.meter();
  const auto record = [&] {
    meter.record_gauge("desktop.cpu_usage", 3.5);
    meter.record_gauge("desktop.memory_usage", 1.5e8);
    meter.record_gauge("desktop.disk_storage", 4e9);
    meter.record_gauge("desktop.network_io", 1200, {{"direction", "send"}});
    meter.record_gauge("desktop.network_io", 5400, {{"direction", "receive"}});
    for (int i = 0; i < 100; ++i) meter.record_histogram("desktop.transcript_latency", 37.0 * i);
  };
  record();
  const auto batch = reader->collect();
  std::string otlp;
  const double otlp_encode_ms = best_ms(rounds, [&] { otlp = background::encode_otlp_metrics(batch); });
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  background::GatedMetricExporter exporter(service.https_base_url() + std::string(background::kMetricsPath),
                                           background::otel_auth_headers("ingestkey"), enabled, [] { return true; });
  const double export_ms = best_ms(rounds, [&] {
    if (!rt.block_on(exporter.export_batch(batch)).value_or(Result<void>(fail("no answer")))) die("export failed");
  });
  std::ofstream(dir.path() / "metrics.pb", std::ios::binary) << otlp;
  const double curl_otlp_ms = best_ms(rounds, [&] {
    run(curl + "-H 'Content-Type: application/x-protobuf' -H 'Authorization: Bearer ingestkey' --data-binary @'" +
        (dir.path() / "metrics.pb").string() + "' " + service.https_base_url() + "/v1/metrics");
  });
  std::printf("otlp_bytes %zu encode_us %.3f export_ms %.3f curl_ms %.3f\n", otlp.size(), otlp_encode_ms * 1000,
              export_ms, curl_otlp_ms);

  // The folder walk over 10,000 files beside du -s.
  const fs::path files = dir.path() / "files";
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path sub = files / std::to_string(folder);
    fs::create_directories(sub);
    for (int i = 0; i < 100; ++i) std::ofstream(sub / (std::to_string(i) + ".bin")) << std::string(100, 'x');
  }
  std::uint64_t total = 0;
  const double walk_ms = best_ms(rounds, [&] { total = background::directory_size(files); });
  const double du_ms = best_ms(rounds, [&] { run("du -s '" + files.string() + "' > /dev/null"); });
  std::printf("walk10000_ms %.3f du_ms %.3f bytes %llu ratio %.2f\n", walk_ms, du_ms,
              static_cast<unsigned long long>(total), walk_ms / du_ms);

  // One resource-monitor tick over the same files, gate on, the real sampler.
  auto metrics = std::make_shared<background::OtelService>();
  auto tick_reader = std::make_shared<background::ManualReader>();
  metrics->install(tick_reader, nullptr,
                   std::make_shared<background::MeterProvider>(tick_reader, background::MetricAttributes{}, "desktop"));
  background::ResourceMonitor monitor({.runtime = rt,
                                       .folders = {files},
                                       .metrics = metrics,
                                       .gates = std::make_shared<testing::FixedFeatureGates>(true),
                                       .settings = nullptr,
                                       .network = std::make_shared<backend::NetworkBytesAccumulator>(),
                                       .make_sampler = [] { return platform::linux_impl::make_process_sampler(); }});
  rt.block_on(monitor.tick());  // the sampler's first look
  const double tick_ms = best_ms(rounds, [&] { rt.block_on(monitor.tick()); });
  bool disk_recorded = false;
  for (const auto& m : tick_reader->collect().metrics) disk_recorded = disk_recorded || m.name == "desktop.disk_storage";
  if (!disk_recorded) die("the tick recorded no disk gauge");
  const double du_tick_ms = best_ms(rounds, [&] { run("du -s '" + files.string() + "' > /dev/null"); });
  std::printf("resource_tick_ms %.3f du_ms %.3f\n", tick_ms, du_tick_ms);
  std::printf("ratio: resource_tick_10000_files %.3f\n", tick_ms / du_tick_ms);
  rt.shutdown();
  return 0;
}
