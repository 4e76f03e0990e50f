/*
 * Keeps recorded gauge and histogram values in memory until they are collected, and turns a
 * collected batch into OTLP protobuf bytes. record() files each value under its instrument name
 * and a canonical attribute key; collect() moves the points out under the same mutex and leaves
 * the instruments empty, so the next batch holds just what came after. The encoder shares no state
 * with the reader: it takes a finished batch and builds the message from the innermost part
 * outwards, because each nested message is prefixed with its length.
 */
#include "background/metrics_core.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <iterator>

#include "runtime/clock.h"

namespace tolvex::background {

namespace {

std::uint64_t now_unix_nano() {
  const auto since = runtime::clock().utc_now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The attribute set's key: its pairs sorted by key, each "key=value" with the
// separators escaped so that two sets never share a key.
std::string attribute_key(MetricAttributes& attributes) {
  // Sorts the caller's vector in place, so the same pairs given in another order reach the same
  // point, and a new point stores them sorted. Example: {b=2, a=x;y} gives a=x\;y;b=2; as the key.
  std::sort(attributes.begin(), attributes.end(),
            [](const MetricAttribute& a, const MetricAttribute& b) { return a.key < b.key; });
  std::string key;
  for (const auto& [k, v] : attributes) {
    for (const std::string* part : {&k, &v}) {
      for (char c : *part) {
        if (c == '\\' || c == '=' || c == ';') key += '\\';
        key += c;
      }
      key += part == &k ? '=' : ';';
    }
  }
  return key;
}

}  // namespace

ManualReader::ManualReader() : last_collect_(now_unix_nano()) {}

void ManualReader::bind(MetricAttributes resource, std::string scope) {
  const std::lock_guard lock(mutex_);
  resource_ = std::move(resource);
  scope_ = std::move(scope);
}

void ManualReader::record(std::string_view name, InstrumentKind kind, double value, MetricAttributes attributes) {
  const std::uint64_t now = now_unix_nano();
  std::string key = attribute_key(attributes);
  const std::lock_guard lock(mutex_);
  auto found = instruments_.find(name);
  if (found == instruments_.end()) {
    // Names enter instruments_ and order_ together and are not removed, which lets collect()
    // dereference its find() unchecked.
    found = instruments_.emplace(std::string(name), Instrument{.kind = kind}).first;
    order_.emplace_back(name);
  }
  Instrument& instrument = found->second;
  // The same name is always the same instrument (its first kind).
  if (instrument.kind == InstrumentKind::Gauge) {
    // try_emplace copies `key` when it inserts, so the key can still go into `order`; later values
    // for the same set just overwrite value and time.
    auto [point, added] = instrument.gauges.try_emplace(key);
    if (added) {
      instrument.order.push_back(key);
      point->second.attributes = std::move(attributes);
    }
    point->second.value = value;
    point->second.time_unix_nano = now;
    return;
  }
  auto [point, added] = instrument.histograms.try_emplace(key);
  HistogramPoint& h = point->second;
  if (added) {
    instrument.order.push_back(key);
    h.attributes = std::move(attributes);
    h.bucket_counts.assign(std::size(kHistogramBounds) + 1, 0);
    // Starts from the first value: the field's default 0 would otherwise stay the minimum of a
    // series such as 12, 30.
    h.min = value;
    h.max = value;
  }
  ++h.count;
  h.sum += value;
  h.min = std::min(h.min, value);
  h.max = std::max(h.max, value);
  // Bucket i holds values in (bounds[i-1], bounds[i]]; the last one the rest.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(std::begin(kHistogramBounds), std::end(kHistogramBounds), value) - std::begin(kHistogramBounds));
  // The search finds the first bound not below the value: 30 gives index 4, the bucket (25, 50];
  // exactly 25 gives 3; 0 and below give 0; 10001 finds no bound and gives 15, the last of the 16
  // counts.
  ++h.bucket_counts[bucket];
  h.time_unix_nano = now;
}

ResourceMetrics ManualReader::collect() {
  const std::uint64_t now = now_unix_nano();
  const std::lock_guard lock(mutex_);
  ResourceMetrics batch{.resource = resource_, .scope = scope_, .metrics = {}};
  for (const std::string& name : order_) {
    Instrument& instrument = instruments_.find(name)->second;
    if (instrument.order.empty()) continue;
    MetricData data{.name = name, .kind = instrument.kind, .start_time_unix_nano = last_collect_};
    for (const std::string& key : instrument.order) {
      if (instrument.kind == InstrumentKind::Gauge) {
        // operator[] finds an existing point here, since `order` and the kind's map gain their
        // keys together and are cleared together.
        data.gauge_points.push_back(std::move(instrument.gauges[key]));
      } else {
        data.histogram_points.push_back(std::move(instrument.histograms[key]));
      }
    }
    instrument.order.clear();
    instrument.gauges.clear();
    instrument.histograms.clear();
    batch.metrics.push_back(std::move(data));
  }
  // The next batch takes this moment as its start time, so consecutive delta intervals join
  // without a gap.
  last_collect_ = now;
  return batch;
}

// --- OTLP protobuf ---

namespace {

// Protobuf wire types.
enum Wire : std::uint32_t { Varint = 0, Fixed64 = 1, Bytes = 2 };

class Writer {
 public:
  // Seven bits per byte, lowest group first, with the high bit set on all but the last: 300
  // becomes 0xAC 0x02, and 0 a single 0x00.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void tag(std::uint32_t field, Wire wire) { varint((std::uint64_t{field} << 3) | wire); }
  void fixed64(std::uint64_t v) {
    // Shifting yields little-endian bytes, as protobuf requires, whatever the host's byte order.
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void field_varint(std::uint32_t field, std::uint64_t v) {
    tag(field, Varint);
    varint(v);
  }
  void field_fixed64(std::uint32_t field, std::uint64_t v) {
    tag(field, Fixed64);
    fixed64(v);
  }
  void field_double(std::uint32_t field, double v) { field_fixed64(field, std::bit_cast<std::uint64_t>(v)); }
  void field_bytes(std::uint32_t field, std::string_view bytes) {
    tag(field, Bytes);
    varint(bytes.size());
    out_ += bytes;
  }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// KeyValue { key = 1; AnyValue value = 2 { string_value = 1 } }
std::string key_value(const MetricAttribute& a) {
  Writer any;
  any.field_bytes(1, a.value);
  Writer kv;
  kv.field_bytes(1, a.key);
  kv.field_bytes(2, any.take());
  return kv.take();
}

// NumberDataPoint { start_time 2; time 3; as_double 4; attributes 7 }
std::string number_point(const GaugePoint& p, std::uint64_t start) {
  Writer w;
  w.field_fixed64(2, start);
  w.field_fixed64(3, p.time_unix_nano);
  w.field_double(4, p.value);
  for (const auto& a : p.attributes) w.field_bytes(7, key_value(a));
  return w.take();
}

// HistogramDataPoint { start 2; time 3; count 4; sum 5; bucket_counts 6
// (packed fixed64); explicit_bounds 7 (packed double); attributes 9; min 11; max 12 }
std::string histogram_point(const HistogramPoint& p, std::uint64_t start) {
  Writer w;
  w.field_fixed64(2, start);
  w.field_fixed64(3, p.time_unix_nano);
  w.field_fixed64(4, p.count);
  w.field_double(5, p.sum);
  Writer counts;
  // Packed repeated fields: the 8-byte values lie back to back under a single tag and length, the
  // 16 counts making 128 bytes and the 15 bounds below 120.
  for (std::uint64_t c : p.bucket_counts) counts.fixed64(c);
  w.field_bytes(6, counts.take());
  Writer bounds;
  for (double b : kHistogramBounds) bounds.fixed64(std::bit_cast<std::uint64_t>(b));
  w.field_bytes(7, bounds.take());
  for (const auto& a : p.attributes) w.field_bytes(9, key_value(a));
  w.field_double(11, p.min);
  w.field_double(12, p.max);
  return w.take();
}

// Metric { name 1; gauge 5 { data_points 1 }; histogram 9 { data_points 1;
// aggregation_temporality 2 (DELTA = 1) } }
std::string metric(const MetricData& m) {
  Writer data;
  if (m.kind == InstrumentKind::Gauge) {
    for (const auto& p : m.gauge_points) data.field_bytes(1, number_point(p, m.start_time_unix_nano));
  } else {
    for (const auto& p : m.histogram_points) data.field_bytes(1, histogram_point(p, m.start_time_unix_nano));
    data.field_varint(2, 1);
  }
  Writer w;
  w.field_bytes(1, m.name);
  // Field 5 or 9 tells the receiver how to read `data`, so this choice has to match the branch
  // that filled it.
  w.field_bytes(m.kind == InstrumentKind::Gauge ? 5 : 9, data.take());
  return w.take();
}

}  // namespace

// ExportMetricsServiceRequest { resource_metrics 1 { resource 1 { attributes 1 };
// scope_metrics 2 { scope 1 { name 1 }; metrics 2 } } }
std::string encode_otlp_metrics(const ResourceMetrics& batch) {
  // A batch without metrics still yields a message with the resource and the scope name.
  Writer resource;
  for (const auto& a : batch.resource) resource.field_bytes(1, key_value(a));
  Writer scope;
  scope.field_bytes(1, batch.scope);
  Writer scope_metrics;
  scope_metrics.field_bytes(1, scope.take());
  for (const auto& m : batch.metrics) scope_metrics.field_bytes(2, metric(m));
  Writer resource_metrics;
  resource_metrics.field_bytes(1, resource.take());
  resource_metrics.field_bytes(2, scope_metrics.take());
  Writer request;
  request.field_bytes(1, resource_metrics.take());
  return request.take();
}

}  // namespace tolvex::background
