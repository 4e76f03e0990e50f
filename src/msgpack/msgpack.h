// msgpack: a small MessagePack codec for the live-transcription messages and
// the local service that receives them. It knows nil, booleans, integers,
// 64- and 32-bit floats, str, bin, arrays and maps; extension types are
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tolvex::msgpack {

// Deepest nesting the decoder accepts (a scalar at the top is depth 0).
inline constexpr int kMaxDepth = 32;

// One MessagePack value. Plain value type; map members keep their order and
// may repeat a key (the decoder does not judge that).
//
//   msgpack::Value v = msgpack::Value::Map{{"seq", std::uint64_t{7}}, {"audio", msgpack::Value::Bin{packet}}};
//   if (const auto* seq = v.find("seq")) use(seq->integer());
struct Value {
  struct Bin {
    std::string bytes;
    friend bool operator==(const Bin&, const Bin&) = default;
  };
  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Bin, Array, Map>;

  Data data{nullptr};

  Value() = default;
  template <class T>
    requires std::is_constructible_v<Data, T&&>
  Value(T&& v) : data(std::forward<T>(v)) {}  // implicit, like the variant's own

  // The first member of a map under the string key; nullptr when absent or
  // not a map.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] const std::string* str() const { return std::get_if<std::string>(&data); }
  [[nodiscard]] const Bin* bin() const { return std::get_if<Bin>(&data); }
  [[nodiscard]] const Array* array() const { return std::get_if<Array>(&data); }
  [[nodiscard]] const Map* map() const { return std::get_if<Map>(&data); }
  // Any integer (signed or unsigned form) that fits in 64 signed bits.
  [[nodiscard]] std::optional<std::int64_t> integer() const;

  // Doubles compare by value (a NaN is unequal to itself).
  friend bool operator==(const Value&, const Value&) = default;
};

// Appends values in MessagePack form to a byte string. Every item takes the
// shortest form that holds it; floats are written as 64-bit. A map or array
// header is followed by its members (a map's as key, value, key, value, ...).
//
//   msgpack::Writer w;
//   w.map_header(2);
//   w.str("seq"); w.uint(7);
//   w.str("audio"); w.bin(packet);
//   send(w.bytes());
class Writer {
 public:
  void nil();
  void boolean(bool b);
  void uint(std::uint64_t u);
  // Non-negative values take the unsigned forms.
  void sint(std::int64_t i);
  void f64(double d);
  void str(std::string_view s);
  void bin(std::span<const std::uint8_t> b);
  void bin(std::string_view b);
  void array_header(std::size_t count);
  void map_header(std::size_t count);
  void value(const Value& v);

  [[nodiscard]] const std::string& bytes() const noexcept { return out_; }
  [[nodiscard]] std::string take() { return std::exchange(out_, {}); }

 private:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void big_endian(std::uint64_t v, int size);
  void header(std::uint8_t tag, std::uint64_t v, int size);

  std::string out_;
};

// The bytes of one value (Writer::value).
[[nodiscard]] std::string encode(const Value& v);

// Decodes exactly one value filling `bytes`. Fails on data that ends early,
// on bytes after the value, on a reserved or extension type and on nesting
// deeper than kMaxDepth; the message names the fault.
[[nodiscard]] Result<Value> decode(std::string_view bytes);

}  // namespace tolvex::msgpack
