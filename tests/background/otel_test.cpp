// Metrics: the endpoint rule, the OS label, the metrics core's gauges and
// delta histograms, and the flusher exporting once per virtual minute to the
// local service's sink, whose bodies protoc decodes; nothing offline, opted
// out or without a user; the exporter's errors at debug level.
#include "background/otel_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "backend/online_status.h"
#include "json/writer.h"
#include "runtime/timers.h"
#include "support/temp_dir.h"
#include "telemetry_fixture.h"

namespace tolvex::background {
namespace {

using namespace std::chrono_literals;

// Checks the way of a metric from its recording to the bytes the service receives. The first tests
// take the separate pieces without a service: the choice of endpoint, the OS label and the reader
// that gathers values into a batch. OtelTest then sets up an OtelService through otel_init_task,
// records into it and exports, either with OtelFlusher on the virtual clock or with a direct
// flush. What arrived is read back from the service's sink. Setting up has to come before
// recording, since a service that is not initialised exports nothing.
TEST(OtelEndpoint, UsesAnAllowedApiHostWithTheIngestLabelElseTheConfiguredBase) {
  // Anchored at both ends, with an optional scheme and an optional prefix such as "eu-". Without
  // the leading anchor, a foreign host that only mentions the API host in its query would match.
  auto allowed = core::HostPattern::compile(R"(^(https://)?([a-z]+-)?api\.example\.test(/.*)?$)");
  ASSERT_TRUE(allowed);
  struct Case {
    std::optional<std::string> host;
    std::string base;
    std::optional<std::string> endpoint;
  };
  // The label replaces "api" and leaves the rest alone: "eu-api" becomes "eu-otel" and the path /x
  // stays. A host that does not match, or none at all, gives the base, and an empty base gives no
  // endpoint.
  for (const Case& c : std::vector<Case>{
           {"https://api.example.test", "https://base", "https://otel.example.test"},
           {"https://eu-api.example.test/x", "https://base", "https://eu-otel.example.test/x"},
           {"https://evil.test/?//api.example.test", "https://base", "https://base"},
           {std::nullopt, "https://base", "https://base"},
           {std::nullopt, "", std::nullopt},
       }) {
    SCOPED_TRACE(c.host.value_or("<none>"));
    EXPECT_EQ(otel_endpoint(c.host, *allowed, "otel", c.base), c.endpoint);
  }
  // This host is allowed but has no "api" part to replace, so scheme, address and port must come
  // back as they were.
  auto loopback = core::HostPattern::compile(R"(^(https://)?127\.0\.0\.1(:[0-9]+)?(/.*)?$)");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(otel_endpoint("https://127.0.0.1:8443", *loopback, "otel", "https://base"), "https://127.0.0.1:8443")
      << "a host with neither pattern is used unchanged";
}

TEST(OsVersionLabel, IsThePrettyNameOrLinux) {
  tolvex::testing::TempDir dir;
  // NAME stands first and also ends in a distribution name, so the label must be picked by its key
  // and not by its position. The quotes are not part of the result.
  std::ofstream(dir.path() / "os-release") << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  std::ofstream(dir.path() / "bare") << "NAME=x\n";
  EXPECT_EQ(os_version_label(dir.path() / "os-release"), "Debian GNU/Linux 12 (bookworm)");
  // A file without the key and a file that does not exist both end in the same fallback.
  EXPECT_EQ(os_version_label(dir.path() / "bare"), "Linux");
  EXPECT_EQ(os_version_label(dir.path() / "missing"), "Linux");
}

TEST(ManualReader, KeepsTheLastGaugeValuePerAttributeSetAndDeltaHistograms) {
  // The test keeps the reader that the provider records into and pulls the batches itself, so no
  // timer or exporter is involved.
  auto reader = std::make_shared<ManualReader>();
  MeterProvider provider(reader, {{"k", "v"}}, "desktop");
  const Meter meter = provider.meter();
  meter.record_gauge("g", 1);
  // Same name and same attributes as the line before, so it replaces the 1 and leaves a single
  // point with the value 2.
  meter.record_gauge("g", 2);
  meter.record_gauge("n", 5, {{"direction", "send"}});
  meter.record_gauge("n", 7, {{"direction", "receive"}});
  // Chosen for the edges: 0 and 5 each lie on a bound, 6 just above one, and 20000 beyond the
  // last. Their sum is 20011.
  for (double v : {0.0, 5.0, 6.0, 20000.0}) meter.record_histogram("h", v);

  const ResourceMetrics batch = reader->collect();
  EXPECT_EQ(batch.scope, "desktop");
  ASSERT_EQ(batch.metrics.size(), 3u);
  // The metrics are in the order in which their names were first recorded: g, n, h.
  ASSERT_EQ(batch.metrics[0].gauge_points.size(), 1u);
  EXPECT_EQ(batch.metrics[0].gauge_points[0].value, 2.0);
  ASSERT_EQ(batch.metrics[1].gauge_points.size(), 2u) << "told apart by the attribute";
  EXPECT_EQ(batch.metrics[1].gauge_points[1].attributes, (MetricAttributes{{"direction", "receive"}}));
  const HistogramPoint& h = batch.metrics[2].histogram_points.at(0);
  EXPECT_EQ(h.count, 4u);
  EXPECT_EQ(h.sum, 20011.0);
  EXPECT_EQ(h.min, 0.0);
  EXPECT_EQ(h.max, 20000.0);
  // One bucket more than there are bounds, because the last one takes everything above the highest
  // bound; 20000 lands there. A bound belongs to the bucket below it.
  std::vector<std::uint64_t> buckets(std::size(kHistogramBounds) + 1, 0);
  buckets[0] = 1;  // 0 falls in (-inf, 0]
  buckets[1] = 1;  // 5 in (0, 5]
  buckets[2] = 1;  // 6 in (5, 10]
  buckets.back() = 1;
  EXPECT_EQ(h.bucket_counts, buckets);
  EXPECT_TRUE(reader->collect().metrics.empty()) << "delta: a collection starts afresh";
}

// The base for the tests that need the local service. A user is signed in, but the OtelService
// stays uninitialised until a test runs otel_init_task, so a test can change the settings or the
// inputs first.
class OtelTest : public testing::TelemetryFixture {
 protected:
  void SetUp() override {
    TelemetryFixture::SetUp();
    if (HasFatalFailure()) return;
    user->sign_in("1001");
  }

  // With a user the wait answers at once, so the init task can be blocked on. Without one it
  // sleeps five virtual seconds, so the task has to be spawned and the clock advanced. Callers may
  // change single fields of the result before passing it on.
  OtelInitInputs inputs(bool with_user = true) {
    return {.wait_for_user =
                [with_user]() -> runtime::Awaitable<std::optional<records::ApiUser>> {
              if (!with_user) {
                co_await runtime::sleep(5s);
                co_return std::nullopt;
              }
              records::ApiUser u;
              u.id = "1001";
              co_return u;
            },
            .settings = settings,
            .endpoint = [base = service().https_base_url()] { return std::optional<std::string>(base); },
            .ingest_key = "ingestkey123",
            .os_version = "Debian GNU/Linux 12 (bookworm)"};
  }

  // The sink's exports so far, each decoded by protoc.
  static std::vector<std::string> decoded_exports() {
    std::vector<std::string> out;
    auto exports = service().metric_exports();
    EXPECT_TRUE(exports.has_value());
    if (!exports) return out;
    tolvex::testing::TempDir dir;
    const json::Array* list = exports->as_array();
    if (list == nullptr) return out;
    for (const json::Value& e : *list) {
      // Checked here for each export, so every test that decodes also verifies the key and the
      // content type.
      EXPECT_EQ(json::to_string(e["key"]), R"("ingestkey123")");
      EXPECT_EQ(json::to_string(e["content_type"]), R"("application/x-protobuf")");
      const auto file = dir.path() / "body.b64";
      const std::string* body = e["body_base64"].as_string();
      if (body == nullptr) continue;
      // The stream is a temporary and closes at the end of this statement, so the body is fully on
      // disk before the command reads it. The same file is overwritten for the next export.
      std::ofstream(file) << *body;
      // Raw decoding needs no schema: it prints field numbers and strings, which is enough to
      // search for names and labels. The error output goes into the same text so that a failure
      // can show it.
      const std::string command = "base64 -d '" + file.string() + "' | protoc --decode_raw 2>&1";
      FILE* pipe = ::popen(command.c_str(), "r");
      EXPECT_NE(pipe, nullptr);
      if (pipe == nullptr) continue;
      std::string text;
      char buffer[4096];
      // Reads until the end of the output, which may be longer than one buffer.
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
      // The status is that of the last command in the pipe, so a body that protoc cannot parse
      // fails here.
      EXPECT_EQ(::pclose(pipe), 0) << text;
      out.push_back(std::move(text));
    }
    return out;
  }
  // Counts without decoding, and a failed read counts as 0 without failing the test, so it can be
  // polled cheaply.
  static std::size_t export_count() {
    auto exports = service().metric_exports();
    const json::Array* list = exports ? exports->as_array() : nullptr;
    return list != nullptr ? list->size() : 0;
  }
  static bool wait_for_exports(std::size_t n) {
    return tolvex::testing::eventually([n] { return export_count() >= n; }, 10s, 20ms);
  }

  std::shared_ptr<OtelService> otel_ = std::make_shared<OtelService>();
  // The tests switch connectivity through the flag; the address is only there because the
  // constructor asks for one.
  std::shared_ptr<backend::OnlineStatusService> online_ =
      std::make_shared<backend::OnlineStatusService>("http://127.0.0.1:1/generate_204", [](bool) {});
  std::stop_source stop_;
};

TEST_F(OtelTest, ExportsOncePerMinuteWithTheKeyAndNothingOfflineOrOptedOut) {
  rt_.block_on(otel_init_task(otel_, inputs()));
  ASSERT_TRUE(otel_->initialized());
  EXPECT_EQ(logs.count("[otel] initialized, exporting to " + service().https_base_url()), 1u);
  core::Metrics& metrics = *otel_;
  metrics.record_gauge(core::OtelMetric::CpuUsage, 25);
  metrics.record_gauge_with_attributes(core::OtelMetric::NetworkIo, 512, {{"direction", "send"}});
  // A gauge of 0 is still a value: "receive" must appear in the export next to "send".
  metrics.record_gauge_with_attributes(core::OtelMetric::NetworkIo, 0, {{"direction", "receive"}});
  metrics.record_histogram(core::OtelMetric::TranscriptLatency, 412);

  OtelFlusher flusher(rt_, otel_, online_);
  flusher.start(stop_.get_token());
  // The first export is due at the start, not after a minute, so no time has to pass for it.
  clock_->advance(0s);
  ASSERT_TRUE(wait_for_exports(1));
  auto decoded = decoded_exports();
  ASSERT_EQ(decoded.size(), 1u);
  for (std::string_view needle : {"desktop.cpu_usage", "desktop.network_io", "\"send\"", "\"receive\"",
                                  "desktop.transcript_latency", "\"AppVersion\"", "\"1.30.2\"", "\"OsVersion\"",
                                  "\"desktop\""}) {
    EXPECT_NE(decoded[0].find(needle), std::string::npos) << needle << " in\n" << decoded[0];
  }
  const auto posts = requests_to("/v1/metrics");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), std::optional<std::string>("Bearer ingestkey123"));

  // 59 seconds must bring nothing and the sixtieth the next export. Nothing was recorded in
  // between, and the export is expected all the same.
  clock_->advance(59s);
  EXPECT_EQ(export_count(), 1u);
  clock_->advance(1s);
  ASSERT_TRUE(wait_for_exports(2)) << "one export per minute";

  online_->flag()->store(false);
  metrics.record_histogram(core::OtelMetric::TranscriptLatency, 100);
  clock_->advance(60s);
  // Back online before the setting changes, so the next minute tests the opt-out alone.
  online_->flag()->store(true);
  ASSERT_TRUE(settings->set_app_setting("mixpanel_enabled", json::Value(false)));
  clock_->advance(60s);
  ASSERT_TRUE(settings->set_app_setting("mixpanel_enabled", json::Value(true)));
  EXPECT_EQ(export_count(), 2u) << "offline and opted out send nothing";

  // Recorded only after opting in again, so the export below has a latency to carry whatever
  // became of the earlier ones.
  metrics.record_histogram(core::OtelMetric::TranscriptLatency, 7);
  clock_->advance(60s);
  ASSERT_TRUE(wait_for_exports(3));
  decoded = decoded_exports();
  EXPECT_NE(decoded.back().find("desktop.transcript_latency"), std::string::npos)
      << "recorded after the opted-out minute";
  // The clock moves once more after the stop request, so that a flusher asleep on virtual time can
  // wake up and see it.
  stop_.request_stop();
  clock_->advance(60s);
}

TEST_F(OtelTest, AnExportErrorIsADebugLineAndTheNextMinuteTriesAgain) {
  rt_.block_on(otel_init_task(otel_, inputs()));
  // Without a count the script answers one request only; the second flush reaches the normal sink.
  ASSERT_TRUE(service().script({.method = "POST", .path = "/v1/metrics", .replies = {{.status = 401}}}));
  otel_->record_gauge(core::OtelMetric::CpuUsage, 1);
  // Flushes directly, without a flusher, so the result and the log line are there when this
  // returns.
  rt_.block_on(otel_->flush(true));
  EXPECT_EQ(logs.count("[otel] export failed: metrics export answered 401 Unauthorized"), 1u);
  otel_->record_gauge(core::OtelMetric::CpuUsage, 2);
  rt_.block_on(otel_->flush(true));
  // One and not two: the refused request is not among the sink's exports.
  EXPECT_EQ(export_count(), 1u);
}

TEST_F(OtelTest, NoUserWithinFiveSecondsLeavesTelemetryOffForTheRun) {
  auto init = rt_.spawn(otel_init_task(otel_, inputs(false)));
  clock_->advance(4s);
  EXPECT_FALSE(init.is_finished());
  clock_->advance(1s);
  ASSERT_TRUE(init.wait_blocking());
  EXPECT_EQ(logs.count("[otel] no user within timeout, telemetry disabled"), 1u);
  EXPECT_FALSE(otel_->initialized());
  // Recording into a service that was never set up must be harmless, since callers do not ask
  // first.
  otel_->record_gauge(core::OtelMetric::CpuUsage, 1);
  OtelFlusher flusher(rt_, otel_, online_);
  flusher.start(stop_.get_token());
  // Gives the flusher both of its chances, the one at the start and the one after a minute.
  clock_->advance(0s);
  clock_->advance(60s);
  // Counts requests and not stored exports, so an attempt that was refused would show as well.
  EXPECT_EQ(requests_to("/v1/metrics").size(), 0u);
  stop_.request_stop();
  clock_->advance(60s);
}

TEST_F(OtelTest, OptedOutAtStartOrNoKeyDoesNotInitialise) {
  ASSERT_TRUE(settings->set_app_setting("mixpanel_enabled", json::Value(false)));
  rt_.block_on(otel_init_task(otel_, inputs()));
  EXPECT_FALSE(otel_->initialized());
  // Opted in again, so that the cases below can fail only for the reason each of them sets up.
  ASSERT_TRUE(settings->set_app_setting("mixpanel_enabled", json::Value(true)));
  auto no_key = inputs();
  no_key.ingest_key.reset();
  rt_.block_on(otel_init_task(otel_, no_key));
  // All three cases leave the service uninitialised; the log line is what tells the reasons apart.
  EXPECT_EQ(logs.count("[otel] no ingest token found, skipping initialization"), 1u);
  auto no_endpoint = inputs();
  no_endpoint.endpoint = [] { return std::optional<std::string>(); };
  rt_.block_on(otel_init_task(otel_, no_endpoint));
  EXPECT_EQ(logs.count("[otel] no endpoint configured, skipping initialization"), 1u);
  EXPECT_FALSE(otel_->initialized());
}

}  // namespace
}  // namespace tolvex::background
