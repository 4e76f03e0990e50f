// core/metrics: the numeric metrics the program reports about itself, as the
// services that measure them call the metrics service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex::core {

// The instruments, by the index the metrics service knows them.
enum class OtelMetric : std::uint8_t {
  CpuUsage = 0,
  DiskStorage = 1,
  MemoryUsage = 2,
  NetworkIo = 3,
  TranscriptLatency = 4,  // histogram, milliseconds
  TranscriptTtft = 5,     // histogram, milliseconds
};

// One attribute of a recorded value: `direction` = "send".
struct MetricAttribute {
  std::string key;
  std::string value;
  friend bool operator==(const MetricAttribute&, const MetricAttribute&) = default;
};

// Records values on the metrics service's instruments. Until the service is
// initialised, and for good when it never is, a value is dropped silently.
//
// Threading: any thread; never blocks on the network.
//
//   metrics->record_histogram(core::OtelMetric::TranscriptLatency, 412.0);
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void record_histogram(OtelMetric metric, double value) = 0;
  // Gauges keep, per attribute set, the last value recorded since the last
  // collection.
  virtual void record_gauge(OtelMetric metric, double value) = 0;
  virtual void record_gauge_with_attributes(OtelMetric metric, double value, std::vector<MetricAttribute> attributes) = 0;
};

}  // namespace tolvex::core
