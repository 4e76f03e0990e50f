/*
 * Decides whether metrics may be sent, sets up the parts that do it, and ships batches over HTTP.
 * otel_init_task waits for a user, checks the opt-in, the endpoint and the key, then builds
 * reader, exporter and provider and hands them to install(). From then on record calls go through
 * the provider's meter into the reader, and an online flusher tick empties that reader into the
 * exporter. The service and the exporter share one atomic flag, set last in install(), and the
 * exporter asks for the opt-in again before it sends.
 */
#include "background/otel_service.h"

#include <utility>

#include "backend/online_status.h"
#include "base/text.h"
#include "core/app_settings.h"
#include "log/log.h"
#include "platform/files.h"
#include "tolvex/tier.h"

namespace tolvex::background {

namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends. `from` must not be empty, as an empty one matches at every
// position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string_view otel_metric_name(core::OtelMetric metric) noexcept {
  switch (metric) {
    case core::OtelMetric::CpuUsage:
      return "desktop.cpu_usage";
    case core::OtelMetric::DiskStorage:
      return "desktop.disk_storage";
    case core::OtelMetric::MemoryUsage:
      return "desktop.memory_usage";
    case core::OtelMetric::NetworkIo:
      return "desktop.network_io";
    case core::OtelMetric::TranscriptLatency:
      return "desktop.transcript_latency";
    case core::OtelMetric::TranscriptTtft:
      return "desktop.transcript_ttft";
  }
  return "desktop.unknown";
}

std::optional<std::string> otel_endpoint(const std::optional<std::string>& api_host, const core::HostPattern& allowed,
                                         std::string_view label, std::string_view telemetry_base_url) {
  // The exporter sends its key to the address returned here, so a stored host counts only when
  // `allowed` matches it. The "//api." form is tried first: //api.example.com with the label otel
  // gives //otel.example.com.
  if (api_host && allowed.matches(*api_host)) {
    if (api_host->find("//api.") != std::string::npos) {
      return replace_all(*api_host, "//api.", "//" + std::string(label) + ".");
    }
    return replace_all(*api_host, "-api.", "-" + std::string(label) + ".");
  }
  if (telemetry_base_url.empty()) return std::nullopt;
  return std::string(telemetry_base_url);
}

std::map<std::string, std::string> otel_auth_headers(std::string_view key) {
  return {{"Authorization", "Bearer " + std::string(key)}};
}

std::string os_version_label(const std::filesystem::path& os_release) {
  auto text = platform::read_file(os_release);
  if (!text) return "Linux";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of PRETTY_NAME=. Quotes go only as a matching pair, so PRETTY_NAME="Example
    // 1" gives Example 1; an empty value does not end the search.
    std::string_view value = ascii_trim(line.substr(12));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return std::string(value);
  }
  return "Linux";
}

MetricAttributes otel_resource(std::string_view os_version) {
  return {{"service.name", "tolvex-desktop"},
          {"telemetry.sdk.language", "cpp"},
          {"telemetry.sdk.name", "tolvex-metrics"},
          {"AppVersion", std::string(kAppVersion)},
          {"OsVersion", std::string(os_version)}};
}

// --- exporter ---

GatedMetricExporter::GatedMetricExporter(std::string url, std::map<std::string, std::string> headers,
                                         std::shared_ptr<std::atomic<bool>> enabled,
                                         std::function<bool()> should_export)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      enabled_(std::move(enabled)),
      should_export_(std::move(should_export)),
      http_(net::HttpClient::Options{.total_timeout = kMetricsExportTimeout, .max_redirects = 0}) {}

runtime::Awaitable<Result<void>> GatedMetricExporter::export_batch(ResourceMetrics batch) const {
  // Both gates answer success, so the caller sees no error, and the batch, already taken out of
  // the reader, is dropped.
  if (!enabled_->load()) co_return Result<void>();
  // The opt-in is read on the blocking pool (it reads the settings store).
  auto should = should_export_;
  auto ask = [should] { return should && should(); };
  auto asking = runtime::spawn_blocking(std::move(ask));
  if (!co_await std::move(asking)) co_return Result<void>();
  net::Request request{.method = "POST", .url = url_, .headers = {{"Content-Type", "application/x-protobuf"}}};
  for (const auto& [name, value] : headers_) request.headers.push_back({name, value});
  request.body = net::RequestBody::bytes(encode_otlp_metrics(batch));
  auto sending = http_.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(response.error().with_context("metrics export failed"));
  auto drained = co_await response->body.read_all();
  if (response->status < 200 || response->status > 299) {
    co_return fail("metrics export answered " + response->status_text());
  }
  co_return Result<void>();
}

// --- service ---

std::optional<Meter> OtelService::meter() const {
  const std::lock_guard lock(provider_mutex_);
  if (!provider_) return std::nullopt;
  // The returned Meter holds its own handle on the reader, so callers record after provider_mutex_
  // is released.
  return provider_->meter();
}

void OtelService::record_gauge(core::OtelMetric metric, double value) {
  if (auto m = meter()) m->record_gauge(otel_metric_name(metric), value);
}

void OtelService::record_gauge_with_attributes(core::OtelMetric metric, double value,
                                               std::vector<core::MetricAttribute> attributes) {
  if (auto m = meter()) m->record_gauge(otel_metric_name(metric), value, std::move(attributes));
}

void OtelService::record_histogram(core::OtelMetric metric, double value) {
  if (auto m = meter()) m->record_histogram(otel_metric_name(metric), value);
}

// Records start flowing as soon as the provider is there, so the reader they land in is already in
// its slot for flush(). The flag follows at the end: until it is set, export_batch sends nothing.
void OtelService::install(std::shared_ptr<ManualReader> reader, std::shared_ptr<GatedMetricExporter> exporter,
                          std::shared_ptr<MeterProvider> provider) {
  {
    const std::lock_guard lock(reader_mutex_);
    reader_ = std::move(reader);
  }
  {
    const std::lock_guard lock(exporter_mutex_);
    exporter_ = std::move(exporter);
  }
  {
    const std::lock_guard lock(provider_mutex_);
    provider_ = std::move(provider);
  }
  initialized_->store(true);
}

runtime::Awaitable<void> OtelService::flush(bool online) const {
  // Has to precede collect(), which empties the reader: while offline, gauges keep their last
  // value and histograms go on adding up, and the first online batch covers the whole gap.
  if (!online) co_return;
  // These copies keep both objects alive across the co_await without a lock being held.
  std::shared_ptr<ManualReader> reader;
  std::shared_ptr<GatedMetricExporter> exporter;
  {
    const std::lock_guard lock(reader_mutex_);
    reader = reader_;
  }
  {
    const std::lock_guard lock(exporter_mutex_);
    exporter = exporter_;
  }
  if (!reader || !exporter) co_return;
  auto exporting = exporter->export_batch(reader->collect());
  if (auto sent = co_await std::move(exporting); !sent) {
    log::debug(kOtelLogTarget, "[otel] export failed: {}", sent.error().message());
  }
}

// `inputs` is taken by value so that its callbacks, settings and key live in the coroutine frame
// across the waits. `wait_for_user` is called unchecked and must be set.
runtime::Awaitable<void> otel_init_task(std::shared_ptr<OtelService> service, OtelInitInputs inputs) {
  auto waiting = inputs.wait_for_user();
  const auto user = co_await std::move(waiting);
  if (!user) {
    log::debug(kOtelLogTarget, "[otel] no user within timeout, telemetry disabled");
    co_return;
  }
  if (!inputs.settings) co_return;
  auto settings = inputs.settings;
  auto read_opt_in = [settings] {
    auto current = settings->get_app_settings();
    return current && current->settings.mixpanel_enabled;
  };
  auto reading = runtime::spawn_blocking(read_opt_in);
  if (!co_await std::move(reading)) co_return;
  const auto endpoint = inputs.endpoint ? inputs.endpoint() : std::nullopt;
  if (!endpoint) {
    log::debug(kOtelLogTarget, "[otel] no endpoint configured, skipping initialization");
    co_return;
  }
  if (!inputs.ingest_key) {
    log::debug(kOtelLogTarget, "[otel] no ingest token found, skipping initialization");
    co_return;
  }
  // Same test as above, but asked again at export time, so switching the opt-in off later stops
  // the sending without touching the installed service.
  auto should_export = [settings] {
    auto current = settings->get_app_settings();
    return current && current->settings.mixpanel_enabled;
  };
  auto reader = std::make_shared<ManualReader>();
  auto exporter = std::make_shared<GatedMetricExporter>(*endpoint + std::string(kMetricsPath),
                                                        otel_auth_headers(*inputs.ingest_key),
                                                        service->initialized_flag(), should_export);
  // Building the provider binds resource and scope to the reader, so it comes before install()
  // exposes the reader to flush(); an earlier collect() would carry neither.
  auto provider = std::make_shared<MeterProvider>(reader, otel_resource(inputs.os_version), "desktop");
  service->install(std::move(reader), std::move(exporter), std::move(provider));
  log::debug(kOtelLogTarget, "[otel] initialized, exporting to {}", *endpoint);
}

// --- flusher ---

OtelFlusher::OtelFlusher(runtime::Runtime& runtime, std::shared_ptr<OtelService> service,
                         std::shared_ptr<backend::OnlineStatusService> online)
    : runtime_(runtime), service_(std::move(service)), online_(std::move(online)) {}

void OtelFlusher::start(std::stop_token stop) {
  // The callback captures these handles, not `this`, so a tick does not depend on the flusher
  // still existing. online() is asked at each tick, and a null `online` counts as offline, which
  // leaves the values in the reader.
  auto service = service_;
  auto online = online_;
  (void)core::spawn_background_service(runtime_, "otel_flusher", std::chrono::seconds(60), std::move(stop),
                                       [service, online] { return service->flush(online && online->online()); });
}

}  // namespace tolvex::background
