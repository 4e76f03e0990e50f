// background/metrics_core: the small metrics core the metrics service is
// built on: gauges and histograms recorded by name into a manual reader with
// delta temporality, the meter provider that names the resource and the
// meter, and the collected batch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics.h"

namespace tolvex::background {

using core::MetricAttribute;
using MetricAttributes = std::vector<MetricAttribute>;

// The histograms' explicit bucket bounds, in milliseconds.
inline constexpr double kHistogramBounds[] = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};

// The last value a gauge took for one attribute set since the last collection.
struct GaugePoint {
  MetricAttributes attributes;
  double value = 0;
  std::uint64_t time_unix_nano = 0;
};

// A histogram's values for one attribute set since the last collection;
// `bucket_counts` has one more entry than kHistogramBounds.
struct HistogramPoint {
  MetricAttributes attributes;
  std::uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<std::uint64_t> bucket_counts;
  std::uint64_t time_unix_nano = 0;
};

enum class InstrumentKind : std::uint8_t { Gauge, Histogram };

// One instrument's data in a batch.
struct MetricData {
  std::string name;
  InstrumentKind kind = InstrumentKind::Gauge;
  std::uint64_t start_time_unix_nano = 0;  // the previous collection (delta)
  std::vector<GaugePoint> gauge_points;
  std::vector<HistogramPoint> histogram_points;
};

// A collected batch: the resource, the meter's name and one data set per
// instrument that has values, in the order the instruments first recorded.
struct ResourceMetrics {
  MetricAttributes resource;
  std::string scope;
  std::vector<MetricData> metrics;
};

// The reader the values are recorded into and collected from, with delta
// temporality: a collection hands out what was recorded since the previous
// one and starts afresh.
//
// Threading: any thread; one lock held only for the record or the swap.
class ManualReader {
 public:
  ManualReader();

  void record(std::string_view name, InstrumentKind kind, double value, MetricAttributes attributes);
  // The batch since the previous collection (empty `metrics` when nothing was
  // recorded), under the resource and meter the provider bound.
  [[nodiscard]] ResourceMetrics collect();

  // Set once by the meter provider built over the reader.
  void bind(MetricAttributes resource, std::string scope);

 private:
  struct Instrument {
    InstrumentKind kind = InstrumentKind::Gauge;
    // Keyed by the attribute set's text form; values kept in insertion order.
    std::vector<std::string> order;
    std::map<std::string, GaugePoint> gauges;
    std::map<std::string, HistogramPoint> histograms;
  };

  std::mutex mutex_;  // guards every member below
  MetricAttributes resource_;
  std::string scope_;
  std::uint64_t last_collect_ = 0;
  std::vector<std::string> order_;
  std::map<std::string, Instrument, std::less<>> instruments_;
};

// A meter: instruments by name, all recording into one reader.
class Meter {
 public:
  explicit Meter(std::shared_ptr<ManualReader> reader) : reader_(std::move(reader)) {}
  void record_gauge(std::string_view name, double value, MetricAttributes attributes = {}) const {
    reader_->record(name, InstrumentKind::Gauge, value, std::move(attributes));
  }
  void record_histogram(std::string_view name, double value, MetricAttributes attributes = {}) const {
    reader_->record(name, InstrumentKind::Histogram, value, std::move(attributes));
  }

 private:
  std::shared_ptr<ManualReader> reader_;
};

// The provider over one reader and one resource; its meter carries `scope`.
class MeterProvider {
 public:
  MeterProvider(std::shared_ptr<ManualReader> reader, MetricAttributes resource, std::string scope)
      : reader_(std::move(reader)) {
    reader_->bind(std::move(resource), std::move(scope));
  }
  [[nodiscard]] Meter meter() const { return Meter(reader_); }

 private:
  std::shared_ptr<ManualReader> reader_;
};

// The batch as an OTLP ExportMetricsServiceRequest in protobuf (gauges of
// doubles, delta histograms with count, sum, min, max and the explicit bounds).
[[nodiscard]] std::string encode_otlp_metrics(const ResourceMetrics& batch);

}  // namespace tolvex::background
