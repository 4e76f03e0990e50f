// background/otel_service: the metrics service (its six instruments over the
// metrics core, initialised once shortly after start for a signed-in user
// with the analytics opt-in), the gated OTLP/HTTP exporter, and the
// always-run flusher that collects and sends a batch once a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "background/metrics_core.h"
#include "base/error.h"
#include "core/background_service.h"
#include "core/host_pattern.h"
#include "core/metrics.h"
#include "net/http_client.h"
#include "records/api_user.h"
#include "runtime/executor.h"

namespace tolvex::backend {
class OnlineStatusService;
}
namespace tolvex::core {
class AppSettingsService;
}

namespace tolvex::background {

inline constexpr std::string_view kOtelLogTarget = "tolvex_desktop::telemetry::otel_service";
inline constexpr std::string_view kMetricsPath = "/v1/metrics";
inline constexpr std::chrono::seconds kMetricsExportTimeout{10};

// The instrument name of each index: "desktop.cpu_usage", ...
[[nodiscard]] std::string_view otel_metric_name(core::OtelMetric metric) noexcept;

// The metrics endpoint (without path). A stored sign-in API host is used only
// when `allowed` matches it: "//api." becomes "//<label>."; otherwise "-api."
// becomes "-<label>."; a host with neither is used as it is. Without a usable
// host: `telemetry_base_url`, none when that is empty.
//
//   otel_endpoint("https://eu-api.example.com", pattern, "otel", base) == "https://eu-otel.example.com"
[[nodiscard]] std::optional<std::string> otel_endpoint(const std::optional<std::string>& api_host,
                                                       const core::HostPattern& allowed, std::string_view label,
                                                       std::string_view telemetry_base_url);

// {"Authorization": "Bearer <key>"}.
[[nodiscard]] std::map<std::string, std::string> otel_auth_headers(std::string_view key);

// The operating system's name: PRETTY_NAME of `os_release` (quotes removed),
// "Linux" when the file or the key cannot be read.
[[nodiscard]] std::string os_version_label(const std::filesystem::path& os_release = "/etc/os-release");

// The resource every export carries: our defaults, plus AppVersion and OsVersion.
[[nodiscard]] MetricAttributes otel_resource(std::string_view os_version);

// Sends batches when the service is initialised (`enabled`) and the opt-in
// (`should_export`) is on now; otherwise answers success and sends nothing.
// POST <url> with Content-Type application/x-protobuf and the Authorization
// header, 10 s, no retry; a status outside 200-299 is the error "metrics
// export answered <status text>".
class GatedMetricExporter {
 public:
  GatedMetricExporter(std::string url, std::map<std::string, std::string> headers,
                      std::shared_ptr<std::atomic<bool>> enabled, std::function<bool()> should_export);

  [[nodiscard]] runtime::Awaitable<Result<void>> export_batch(ResourceMetrics batch) const;

 private:
  std::string url_;
  std::map<std::string, std::string> headers_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::function<bool()> should_export_;
  net::HttpClient http_;
};

// The metrics service. Uninitialised at first: every record is dropped
// silently until otel_init_task fills it; it is never re-initialised.
//
// Threading: records from any thread; each slot has its own lock, held only
// to copy its handle.
//
//   metrics->record_gauge(core::OtelMetric::CpuUsage, 12.5);
//   metrics->record_gauge_with_attributes(core::OtelMetric::NetworkIo, 512, {{"direction", "send"}});
class OtelService final : public core::Metrics {
 public:
  OtelService() = default;

  [[nodiscard]] std::optional<Meter> meter() const;
  void record_gauge(core::OtelMetric metric, double value) override;
  void record_gauge_with_attributes(core::OtelMetric metric, double value,
                                    std::vector<core::MetricAttribute> attributes) override;
  void record_histogram(core::OtelMetric metric, double value) override;

  // The flusher's tick: offline, or not initialised, does nothing (the values
  // wait in the reader); otherwise collects and exports one batch, logging
  // "[otel] export failed: {}" at debug level on an error. A failed batch is
  // lost.
  [[nodiscard]] runtime::Awaitable<void> flush(bool online) const;

  // The last steps of the initialisation: the slots, in the order reader,
  // exporter, provider; then the flag.
  void install(std::shared_ptr<ManualReader> reader, std::shared_ptr<GatedMetricExporter> exporter,
               std::shared_ptr<MeterProvider> provider);
  [[nodiscard]] bool initialized() const noexcept { return initialized_->load(); }
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& initialized_flag() const noexcept { return initialized_; }

 private:
  std::shared_ptr<std::atomic<bool>> initialized_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex provider_mutex_;
  std::shared_ptr<MeterProvider> provider_;
  mutable std::mutex reader_mutex_;
  std::shared_ptr<ManualReader> reader_;
  mutable std::mutex exporter_mutex_;
  std::shared_ptr<GatedMetricExporter> exporter_;
};

// What otel_init_task reads.
struct OtelInitInputs {
  // The signed-in user, waiting at most 5 s for one.
  std::function<runtime::Awaitable<std::optional<records::ApiUser>>()> wait_for_user;
  std::shared_ptr<core::AppSettingsService> settings;  // null: no initialisation
  // The metrics endpoint, read once the user and the opt-in are there.
  std::function<std::optional<std::string>()> endpoint;
  std::optional<std::string> ingest_key;
  std::string os_version;
};

// The initialisation, once per process: no user within the wait logs "[otel]
// no user within timeout, telemetry disabled"; no settings, unreadable ones
// or the opt-in off end silently; no endpoint or no key log "[otel] no
// endpoint configured, skipping initialization" / "[otel] no ingest token
// found, skipping initialization"; success fills the service and logs
// "[otel] initialized, exporting to <endpoint>" (all at debug level).
[[nodiscard]] runtime::Awaitable<void> otel_init_task(std::shared_ptr<OtelService> service, OtelInitInputs inputs);

// The always-run service "otel_flusher": OtelService::flush every 60 s, first
// tick at once, with the online flag of the moment.
class OtelFlusher final : public core::BackgroundService {
 public:
  OtelFlusher(runtime::Runtime& runtime, std::shared_ptr<OtelService> service,
              std::shared_ptr<backend::OnlineStatusService> online);
  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return false; }

 private:
  runtime::Runtime& runtime_;
  std::shared_ptr<OtelService> service_;
  std::shared_ptr<backend::OnlineStatusService> online_;
};

}  // namespace tolvex::background
