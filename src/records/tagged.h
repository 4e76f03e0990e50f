// records/tagged: externally tagged enumerations whose variants carry a
// record ("struct variants"), a single value, or nothing, held in a
// std::variant of distinct types.
//
// Alternatives that are empty structs are variants without content ("Idle", or
// {"Idle": null}); described records are struct variants ({"Stopped": {...}},
// the bare name refused with "expected struct variant", shown in debug texts
// as `Stopped { a: 1 }`); any other type is a single-value variant
// ({"Online": "id"}, shown as `Online("id")`).
//
//   struct Session { std::variant<std::string, Offline> value; };
//   template <> struct json::Codec<Session> : records::TaggedCodec<Session, &Session::value, kSessionNames> {};
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/record.h"

namespace tolvex::records {

template <class A>
inline constexpr bool is_unit_variant_v = std::is_empty_v<A> && std::is_class_v<A>;

template <class A>
inline constexpr bool is_struct_variant_v = !is_unit_variant_v<A> && json::Described<A>;

namespace tagged_detail {

template <class V, std::size_t I>
Result<void> read_alternative(json::Reader& r, V& out, bool has_content) {
  using A = std::variant_alternative_t<I, V>;
  if constexpr (is_unit_variant_v<A>) {
    if (has_content) {
      auto k = r.peek();
      if (!k) return fail(k.error());
      if (*k != json::Kind::null) return fail(r.invalid_type("unit"));
      if (auto n = r.read_null(); !n) return n;
    }
    out.template emplace<I>();
    return {};
  } else {
    constexpr std::string_view kind = is_struct_variant_v<A> ? "struct variant" : "newtype variant";
    if (!has_content) return fail(r.error_here(json::invalid_type_message("unit variant", kind)));
    A a{};
    if (auto res = json::Codec<A>::read(r, a); !res) return res;
    out.template emplace<I>(std::move(a));
    return {};
  }
}

template <class V, std::size_t... I>
Result<void> read_at(std::size_t index, json::Reader& r, V& out, bool has_content, std::index_sequence<I...>) {
  using Fn = Result<void> (*)(json::Reader&, V&, bool);
  static constexpr Fn table[] = {&read_alternative<V, I>...};
  return table[index](r, out, has_content);
}

}  // namespace tagged_detail

// Reads one externally tagged value into `out`; `names` lists the variant
// names in alternative order (the unknown-variant message lists them so).
template <class V, std::size_t N>
[[nodiscard]] Result<void> read_tagged(json::Reader& r, const std::array<std::string_view, N>& names, V& out) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  auto head = r.begin_enum();
  if (!head) return fail(head.error());
  std::size_t index = N;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == head->variant) {
      index = i;
      break;
    }
  }
  if (index == N) {
    return fail(r.error_here(json::unknown_variant_message(head->variant, std::span<const std::string_view>(names))));
  }
  const bool has_content = head->has_content;
  if (auto res = tagged_detail::read_at(index, r, out, has_content, std::make_index_sequence<N>{}); !res) return res;
  if (has_content) return r.end_enum();
  return {};
}

template <class V, std::size_t N>
void write_tagged(json::Writer& w, const std::array<std::string_view, N>& names, const V& value) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        const std::string_view name = names[value.index()];
        if constexpr (is_unit_variant_v<A>) {
          w.string(name);
        } else {
          w.begin_object();
          w.key(name);
          json::Codec<A>::write(w, alt);
          w.end_object();
        }
      },
      value);
}

template <class V, std::size_t N>
void debug_tagged(std::string& out, const std::array<std::string_view, N>& names, const V& value) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        const std::string_view name = names[value.index()];
        if constexpr (is_unit_variant_v<A>) {
          out.append(name);
        } else if constexpr (is_struct_variant_v<A>) {
          json::DebugStruct s(out, name);
          for (const auto& f : json::description_of<A>().fields) {
            if (!f.in_debug || f.flatten) continue;
            std::string text;
            f.debug(text, alt);
            s.field_text(f.key, text);
          }
          s.finish();
        } else {
          out.append(name).push_back('(');
          json::Codec<A>::debug(out, alt);
          out.push_back(')');
        }
      },
      value);
}

// A Codec for a record T whose whole content is the tagged variant member M.
template <class T, auto M, const auto& Names>
struct TaggedCodec {
  [[nodiscard]] static Result<void> read(json::Reader& r, T& out) { return read_tagged(r, Names, out.*M); }
  static void write(json::Writer& w, const T& v) { write_tagged(w, Names, v.*M); }
  static void debug(std::string& out, const T& v) { debug_tagged(out, Names, v.*M); }
};

}  // namespace tolvex::records
