// json/value.h: the generic JSON value. Objects keep their members in insertion
// order; numbers keep unsigned 64-bit, signed 64-bit and floating point apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::json {

class Value;

// A JSON object: members in insertion order. Setting an existing key replaces
// its value in place; a new key goes last. Lookups are linear, which suits the
// small objects records are made of.
//
//   Object o;
//   o.set("b", 1);
//   o.set("a", 2);
//   o.set("b", 3);  // still first: {"b":3,"a":2}
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  [[nodiscard]] std::size_t size() const noexcept { return members_.size(); }
  [[nodiscard]] bool empty() const noexcept { return members_.empty(); }
  [[nodiscard]] iterator begin() noexcept { return members_.begin(); }
  [[nodiscard]] iterator end() noexcept { return members_.end(); }
  [[nodiscard]] const_iterator begin() const noexcept { return members_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return members_.end(); }

  // nullptr when the key is absent.
  [[nodiscard]] Value* find(std::string_view key) noexcept;
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // Replaces the value of an existing key in place, or appends a new member.
  Value& set(std::string key, Value value);
  // Removes the key, keeping the order of the others. False when it was absent.
  bool erase(std::string_view key);
  void reserve(std::size_t n) { members_.reserve(n); }
  void clear() noexcept { members_.clear(); }

  // Appends without looking for an existing key; the caller guarantees the
  // key is new (or calls dedupe() afterwards).
  void push_back_unchecked(std::string key, Value value);
  // Appends a null member and returns it for filling in; same contract.
  Value& emplace_back_unchecked(std::string key);
  // Merges repeated keys: the later value wins at the first key's position.
  void dedupe();

  // Equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

// One JSON value. Integers built from signed types that are non-negative are
// held as unsigned, so equal numbers compare equal whatever built them; a
// reader classifies a non-negative integer literal as unsigned, a negative one
// as signed and anything with a fraction or exponent (or beyond the unsigned
// range) as floating point.
//
// Plain value type: copies are deep; no shared state, no locking.
//
//   Value v = Object{{"id", "x"}, {"n", 5}};
//   if (auto n = v["n"].as_u64()) use(*n);
class Value {
 public:
  enum class Type : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I n) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
      } else {
        data_ = static_cast<std::uint64_t>(n);
      }
    } else {
      data_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) noexcept : data_(d) {}
  Value(float f) noexcept : data_(static_cast<double>(f)) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}

  [[nodiscard]] Type type() const noexcept { return static_cast<Type>(data_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return type() == Type::null; }
  [[nodiscard]] bool is_bool() const noexcept { return type() == Type::boolean; }
  [[nodiscard]] bool is_number() const noexcept {
    auto t = type();
    return t == Type::unsigned_integer || t == Type::signed_integer || t == Type::floating;
  }
  // True for integers (of either class) that fit the signed / unsigned range.
  [[nodiscard]] bool is_i64() const noexcept { return as_i64().has_value(); }
  [[nodiscard]] bool is_u64() const noexcept { return type() == Type::unsigned_integer; }
  [[nodiscard]] bool is_double() const noexcept { return type() == Type::floating; }
  [[nodiscard]] bool is_string() const noexcept { return type() == Type::string; }
  [[nodiscard]] bool is_array() const noexcept { return type() == Type::array; }
  [[nodiscard]] bool is_object() const noexcept { return type() == Type::object; }

  [[nodiscard]] std::optional<bool> as_bool() const noexcept;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const noexcept;
  // Any number, converted.
  [[nodiscard]] std::optional<double> as_double() const noexcept;
  // nullptr when the value is of another type.
  [[nodiscard]] const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] std::string* as_string() noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] Array* as_array() noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
  [[nodiscard]] Object* as_object() noexcept { return std::get_if<Object>(&data_); }

  // Member lookup; a shared null value when this is not an object or the key is absent.
  [[nodiscard]] const Value& operator[](std::string_view key) const noexcept;
  // Element lookup; a shared null value when out of range or not an array.
  [[nodiscard]] const Value& operator[](std::size_t index) const noexcept;

  // Raw access for the reader and writer.
  [[nodiscard]] std::uint64_t u64_unchecked() const noexcept { return std::get<std::uint64_t>(data_); }
  [[nodiscard]] std::int64_t i64_unchecked() const noexcept { return std::get<std::int64_t>(data_); }
  [[nodiscard]] double double_unchecked() const noexcept { return std::get<double>(data_); }
  [[nodiscard]] bool bool_unchecked() const noexcept { return std::get<bool>(data_); }
  [[nodiscard]] const std::string& string_unchecked() const noexcept { return std::get<std::string>(data_); }
  [[nodiscard]] const Array& array_unchecked() const noexcept { return std::get<Array>(data_); }
  [[nodiscard]] const Object& object_unchecked() const noexcept { return std::get<Object>(data_); }
  // A signed integer held as is (the reader uses this for negative literals only).
  [[nodiscard]] static Value signed_raw(std::int64_t n) noexcept {
    Value v;
    v.data_ = n;
    return v;
  }

  // Same type and equal content; 1 (unsigned) and 1.0 (floating) differ.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_{nullptr};
};

}  // namespace tolvex::json
