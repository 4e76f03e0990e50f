// JSON benchmark: a 10,000-element array of mid-sized records, read and
// written by this project's JSON module and by nlohmann::json on the same
// text, and read by the DOM parsers of RapidJSON (Document::Parse, default
// flags) and simdjson (dom::parser, reused as it is meant to be) in the same
// run, the cases taking turns in each of N rounds. Prints the best time per case and one line
// "ratio: <case> <our time / peer time>" per case and peer (below 1: we are
// faster). Our reader keeps positions for its errors and refuses duplicate
// keys; the peers' DOM parsers do neither.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <simdjson.h>

#include "json/json.h"

namespace json = tolvex::json;

namespace {

struct Address {
  std::string city;
  std::string street;
  std::uint32_t zip = 0;
  static json::Record<Address> describe() {
    return json::record<Address>("Address", {json::field<&Address::city>("city"), json::field<&Address::street>("street"),
                                             json::field<&Address::zip>("zip")});
  }
};

struct Item {
  std::uint64_t id = 0;
  std::string name;
  std::string email;
  std::int64_t balance = 0;
  double score = 0;
  double ratio = 0;
  bool active = false;
  Address address;
  std::vector<std::string> tags;
  std::vector<std::int64_t> history;
  std::optional<std::string> note;
  static json::Record<Item> describe() {
    return json::record<Item>("Item", {
                                          json::field<&Item::id>("id"),
                                          json::field<&Item::name>("name"),
                                          json::field<&Item::email>("email"),
                                          json::field<&Item::balance>("balance"),
                                          json::field<&Item::score>("score"),
                                          json::field<&Item::ratio>("ratio"),
                                          json::field<&Item::active>("active"),
                                          json::field<&Item::address>("address"),
                                          json::field<&Item::tags>("tags"),
                                          json::field<&Item::history>("history"),
                                          json::field<&Item::note>("note"),
                                      });
  }
};

std::vector<Item> make_items(std::size_t n) {
  std::vector<Item> items;
  items.reserve(n);
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (std::size_t i = 0; i < n; ++i) {
    Item it;
    it.id = next();
    it.name = "User number " + std::to_string(i) + " \"quoted\"";
    it.email = "user" + std::to_string(i) + "@example.com";
    it.balance = static_cast<std::int64_t>(next() % 2000000) - 1000000;
    it.score = static_cast<double>(next() % 100000) / 7.0;
    it.ratio = 1.0 / static_cast<double>(i + 3);
    it.active = (next() & 1) != 0;
    it.address = {"City " + std::to_string(i % 97), std::to_string(i) + " Main Street, Apt. " + std::to_string(i % 13),
                  static_cast<std::uint32_t>(next() % 99999)};
    it.tags = {"alpha", "beta", "tag" + std::to_string(i % 10)};
    for (int h = 0; h < 5; ++h) it.history.push_back(static_cast<std::int64_t>(next() % 100000));
    if (i % 3 == 0) it.note = "note \xc3\xa9 " + std::to_string(i);
    items.push_back(std::move(it));
  }
  return items;
}

// Best time of each case over `repetitions` rounds, the cases taking turns
// within a round, so each meets the heap as the others leave it (which of
// them last freed a large block decides whether the next one's large blocks
// come with fresh pages).
template <class... F>
std::array<double, sizeof...(F)> best_seconds(int repetitions, F&&... cases) {
  std::array<double, sizeof...(F)> best;
  best.fill(1e300);
  for (int r = 0; r < repetitions; ++r) {
    std::size_t i = 0;
    const auto time = [&](auto& f) {
      const auto start = std::chrono::steady_clock::now();
      f();
      const auto stop = std::chrono::steady_clock::now();
      best[i] = std::min(best[i], std::chrono::duration<double>(stop - start).count());
      ++i;
    };
    (time(cases), ...);
  }
  return best;
}

std::size_t sink = 0;

// "ratio: <name> <ours / theirs>"; the nlohmann case keeps its plain name,
// the other peers add theirs ("read_record_rapidjson").
void report(const char* name, double ours, const char* peer, double theirs) {
  const std::string shown = std::string(peer) == "nlohmann" ? std::string(name) : std::string(name) + "_" + peer;
  std::printf("%-24s ours %8.3f ms  %-9s %8.3f ms\n", shown.c_str(), ours * 1e3, peer, theirs * 1e3);
  std::printf("ratio: %s %.3f\n", shown.c_str(), ours / theirs);
}

}  // namespace

int main() {
  constexpr int kRepetitions = 15;
  const auto items = make_items(10000);
  const std::string text = *json::to_text(items);
  std::printf("input: %zu bytes, %zu records\n", text.size(), items.size());

  const simdjson::padded_string padded(text);
  simdjson::dom::parser simd_parser;
  const auto [nl_parse, our_parse, our_record, rapid_parse, simd_parse] = best_seconds(
      kRepetitions,
      [&] {
        auto j = nlohmann::json::parse(text);
        sink += j.size();
      },
      [&] {
        auto v = json::parse(text);
        sink += v ? v->array_unchecked().size() : 0;
      },
      [&] {
        auto v = json::from_text<std::vector<Item>>(text);
        sink += v ? v->size() : 0;
      },
      [&] {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        sink += d.HasParseError() ? 0 : d.Size();
      },
      [&] {
        simdjson::dom::element root;
        if (simd_parser.parse(padded).get(root) == simdjson::SUCCESS) {
          simdjson::dom::array array;
          if (root.get(array) == simdjson::SUCCESS) sink += array.size();
        }
      });

  const auto nl_value = nlohmann::json::parse(text);
  const auto our_value = *json::parse(text);
  const auto [nl_dump, our_write_value, our_write_record] = best_seconds(
      kRepetitions, [&] { sink += nl_value.dump().size(); }, [&] { sink += json::to_string(our_value).size(); },
      [&] { sink += json::to_text(items)->size(); });

  report("read_value", our_parse, "nlohmann", nl_parse);
  report("read_record", our_record, "nlohmann", nl_parse);
  report("write_value", our_write_value, "nlohmann", nl_dump);
  report("write_record", our_write_record, "nlohmann", nl_dump);
  report("read_value", our_parse, "rapidjson", rapid_parse);
  report("read_record", our_record, "rapidjson", rapid_parse);
  report("read_value", our_parse, "simdjson", simd_parse);
  report("read_record", our_record, "simdjson", simd_parse);
  return sink == 0 ? 1 : 0;
}
