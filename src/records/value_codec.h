// records/value_codec: a json::Codec for record types that are read from and
// written to a json::Value by their own functions (`T::from_value`,
// `T::to_value`) rather than through a description, so that described records
// can hold them as members. The member is buffered as a value while reading.
#pragma once

#include <optional>
#include <string>

#include "json/record.h"

namespace tolvex::records {

template <class T>
struct ViaValue {
  [[nodiscard]] static Result<void> read(json::Reader& r, T& out) {
    auto v = r.read_value();
    if (!v) return fail(v.error());
    auto t = T::from_value(*v);
    if (!t) return fail(r.error_here(t.error().message()));
    out = std::move(*t);
    return {};
  }
  static void write(json::Writer& w, const T& v) { w.value(v.to_value()); }
  static void debug(std::string& out, const T& v) {
    if constexpr (requires { v.debug_text(); }) {
      out.append(v.debug_text());
    } else {
      out.append(json::to_string(v.to_value()));
    }
  }
};

// The optional form: null (or a missing member) is none.
template <class T>
struct OptionalViaValue {
  [[nodiscard]] static Result<void> read(json::Reader& r, std::optional<T>& out) {
    auto k = r.peek();
    if (!k) return fail(k.error());
    if (*k == json::Kind::null) {
      out.reset();
      return r.read_null();
    }
    T t{};
    if (auto res = ViaValue<T>::read(r, t); !res) return res;
    out = std::move(t);
    return {};
  }
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) {
      ViaValue<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out.append("None");
      return;
    }
    out.append("Some(");
    ViaValue<T>::debug(out, *v);
    out.push_back(')');
  }
};

}  // namespace tolvex::records
