// records/positional: a json::Codec for described records whose positional
// (array) form may end early. Fields marked with_default() at the end of the
// field table may be missing from the array and keep their defaults; any
// other missing element fails with "invalid length N, expected struct X with
// M elements". Object form, writing and debug text are the description's own.
//
//   template <> struct json::Codec<OnboardingProgress> : records::ShortArrayCodec<OnboardingProgress> {};
#pragma once

#include <string>

#include "json/record.h"

namespace tolvex::records {

template <class T>
struct ShortArrayCodec {
  [[nodiscard]] static Result<void> read(json::Reader& r, T& out) {
    const auto& d = json::description_of<T>();
    auto kind = r.peek();
    if (!kind) return fail(kind.error());
    if (*kind != json::Kind::array) return json::detail::read_described(d, r, out);
    if (auto b = r.begin_array(); !b) return b;
    std::size_t count = 0;
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      const auto& f = d.fields[i];
      auto more = r.next_element();
      if (!more) return fail(more.error());
      if (!*more) {
        if (auto e = r.end_array(); !e) return e;
        bool rest_defaulted = true;
        for (std::size_t j = i; j < d.fields.size(); ++j) {
          rest_defaulted = rest_defaulted && d.fields[j].presence == json::Presence::defaulted;
        }
        if (rest_defaulted) return {};
        return fail(r.error_here(
            json::invalid_length_message(count, json::detail::struct_with_elements(d.name, d.fields.size()))));
      }
      if (auto res = f.read(r, out); !res) return res;
      ++count;
    }
    return r.end_array();
  }
  static void write(json::Writer& w, const T& v) { json::detail::write_described(json::description_of<T>(), w, v); }
  static void debug(std::string& out, const T& v) { json::detail::debug_described(json::description_of<T>(), out, v); }
};

}  // namespace tolvex::records
