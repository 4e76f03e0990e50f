// The reader over a generic value, and the texts of data errors.
#include <cmath>

#include "json/debug.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tolvex::json {

// Only the member that the class selects is read, so callers may leave the other two at zero.
std::string found_number(const Number& n) {
  std::string out;
  switch (n.cls) {
    case Number::Class::unsigned_integer: out = "integer `" + std::to_string(n.u) + "`"; break;
    case Number::Class::signed_integer: out = "integer `" + std::to_string(n.i) + "`"; break;
    case Number::Class::floating:
      out = "floating point `";
      // append_double lays out digits of finite values only, so NaN and the infinities are spelled
      // out here.
      if (std::isfinite(n.d)) {
        append_double(out, n.d);
      } else {
        // NaN is the one value that differs from itself; it has to be ruled out before the sign
        // test, which would otherwise call it inf.
        out += n.d != n.d ? "NaN" : (n.d < 0 ? "-inf" : "inf");
      }
      out += "`";
      break;
  }
  return out;
}

std::string found_string(std::string_view s) {
  std::string out = "string ";
  append_debug_string(out, s);
  return out;
}

// Scalars are shown with their content, while arrays and objects are named by kind alone, so a
// large container does not swell the message.
std::string found_value(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return v.bool_unchecked() ? "boolean `true`" : "boolean `false`";
    case Value::Type::unsigned_integer: return found_number({Number::Class::unsigned_integer, v.u64_unchecked(), 0, 0});
    case Value::Type::signed_integer: return found_number({Number::Class::signed_integer, 0, v.i64_unchecked(), 0});
    case Value::Type::floating: return found_number({Number::Class::floating, 0, 0, v.double_unchecked()});
    case Value::Type::string: return found_string(v.string_unchecked());
    case Value::Type::array: return "sequence";
    case Value::Type::object: return "map";
  }
  // Every enumerator returns inside the switch; this only gives the path after it a result.
  return "null";
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out.append(std::to_string(length)).append(", expected ").append(expected);
  return out;
}

std::string missing_field_message(std::string_view key) {
  std::string out = "missing field `";
  out.append(key).append("`");
  return out;
}

std::string duplicate_field_message(std::string_view key) {
  std::string out = "duplicate field `";
  out.append(key).append("`");
  return out;
}

// The wording follows the number of names: one gives "expected `a`", two give "expected `a` or
// `b`", three give "expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out.append(variant).append("`, ");
  if (expected.empty()) {
    out.append("there are no variants");
    return out;
  }
  out.append("expected ");
  if (expected.size() == 1) {
    out.append("`").append(expected[0]).append("`");
  } else if (expected.size() == 2) {
    out.append("`").append(expected[0]).append("` or `").append(expected[1]).append("`");
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i != 0) out.append(", ");
      out.append("`").append(expected[i]).append("`");
    }
  }
  return out;
}

std::string untagged_message(std::string_view enum_name) {
  std::string out = "data did not match any variant of untagged enum ";
  out.append(enum_name);
  return out;
}

// Hands out the current value and clears it, so each value is consumed at most once. Another read
// fails with "expected value" until next_element, next_key or begin_enum sets a new one.
Result<const Value*> ValueReader::take() {
  if (current_ == nullptr) return fail("expected value");
  const Value* v = current_;
  current_ = nullptr;
  return v;
}

// Leaves the current value in place, so the matching read can follow. The three numeric types
// collapse into one kind; read_number tells them apart again.
Result<Kind> ValueReader::peek() {
  if (current_ == nullptr) return fail("expected value");
  switch (current_->type()) {
    case Value::Type::null: return Kind::null;
    case Value::Type::boolean: return Kind::boolean;
    case Value::Type::unsigned_integer:
    case Value::Type::signed_integer:
    case Value::Type::floating: return Kind::number;
    case Value::Type::string: return Kind::string;
    case Value::Type::array: return Kind::array;
    case Value::Type::object: return Kind::object;
  }
  return Kind::null;
}

Result<void> ValueReader::read_null() {
  // The typed reads share this order: a missing value skips the type check and gets its error from
  // take, while a mismatch is reported by invalid_type, which also consumes the value.
  if (current_ != nullptr && !current_->is_null()) return fail(invalid_type("unit"));
  if (auto v = take(); !v) return fail(v.error());
  return {};
}

Result<bool> ValueReader::read_bool() {
  if (current_ != nullptr && !current_->is_bool()) return fail(invalid_type("a boolean"));
  auto v = take();
  if (!v) return fail(v.error());
  return (*v)->bool_unchecked();
}

Result<Number> ValueReader::read_number(std::string_view expected) {
  if (current_ != nullptr && !current_->is_number()) return fail(invalid_type(expected));
  auto v = take();
  if (!v) return fail(v.error());
  Number n;
  switch ((*v)->type()) {
    case Value::Type::unsigned_integer:
      n.cls = Number::Class::unsigned_integer;
      n.u = (*v)->u64_unchecked();
      break;
    case Value::Type::signed_integer:
      n.cls = Number::Class::signed_integer;
      n.i = (*v)->i64_unchecked();
      break;
    // The is_number check above leaves only floating point for this branch.
    default:
      n.cls = Number::Class::floating;
      n.d = (*v)->double_unchecked();
      break;
  }
  return n;
}

Result<std::string_view> ValueReader::read_string() {
  if (current_ != nullptr && !current_->is_string()) return fail(invalid_type("a string"));
  auto v = take();
  if (!v) return fail(v.error());
  // The view points into the string held by the value tree, without a copy, so it is valid only
  // while that string lives unchanged.
  return std::string_view((*v)->string_unchecked());
}

Result<void> ValueReader::begin_array() {
  if (current_ != nullptr && !current_->is_array()) return fail(invalid_type("a sequence"));
  auto v = take();
  if (!v) return fail(v.error());
  // The frame remembers the container and the index of the next element. Since take has cleared
  // the current value, next_element must run before anything inside can be read.
  frames_.push_back({*v, 0});
  return {};
}

// Needs the frame of an open array on top of the stack; nested containers must be closed first.
Result<bool> ValueReader::next_element() {
  Frame& f = frames_.back();
  const Array& a = f.container->array_unchecked();
  if (f.index >= a.size()) return false;
  // Replaces the current value even if the previous element was not read, so an unread element is
  // simply passed over.
  current_ = &a[f.index++];
  return true;
}

Result<void> ValueReader::end_array() {
  const Frame f = frames_.back();
  // Pops before the check, so the stack stays balanced when the check fails.
  frames_.pop_back();
  const std::size_t size = f.container->array_unchecked().size();
  // Counts the elements handed out, not those read. Closing an array of 3 after two next_element
  // calls leaves the index at 2 and fails with "invalid length 3, expected fewer elements in
  // array".
  if (f.index != size) return fail(invalid_length_message(size, "fewer elements in array"));
  return {};
}

Result<void> ValueReader::begin_object() {
  if (current_ != nullptr && !current_->is_object()) return fail(invalid_type("a map"));
  auto v = take();
  if (!v) return fail(v.error());
  frames_.push_back({*v, 0});
  return {};
}

// One call returns the key and makes its value current, so the caller reads or skips the value
// next without a step in between. The key is a view into the member, and an empty optional marks
// the end of the object.
Result<std::optional<std::string_view>> ValueReader::next_key() {
  Frame& f = frames_.back();
  const Object& o = f.container->object_unchecked();
  if (f.index >= o.size()) return std::optional<std::string_view>();
  const auto& member = *(o.begin() + static_cast<std::ptrdiff_t>(f.index++));
  current_ = &member.second;
  return std::optional<std::string_view>(member.first);
}

Result<void> ValueReader::end_object() {
  const Frame f = frames_.back();
  frames_.pop_back();
  const std::size_t size = f.container->object_unchecked().size();
  // As for arrays, each member must have been handed out by next_key; stopping early is an error
  // even if the rest is of no interest.
  if (f.index != size) return fail(invalid_length_message(size, "fewer elements in map"));
  return {};
}

// Dropping the pointer passes over a whole nested subtree without walking it.
Result<void> ValueReader::skip_value() {
  if (auto v = take(); !v) return fail(v.error());
  return {};
}

Result<Value> ValueReader::read_value() {
  auto v = take();
  if (!v) return fail(v.error());
  // Returns a deep copy, so the result is independent of the tree being read.
  return **v;
}

// Accepts two shapes: "A" yields the name A and false, with nothing left to read; {"A":5} yields A
// and true, with 5 as the current value. The name is a view into the tree in the source's string
// or key.
Result<EnumHead> ValueReader::begin_enum() {
  if (current_ == nullptr) return fail("expected value");
  if (const std::string* s = current_->as_string()) {
    current_ = nullptr;
    return EnumHead{*s, false};
  }
  if (const Object* o = current_->as_object()) {
    // The single key names the variant, so an empty map or one with several keys is rejected.
    if (o->size() != 1) return fail(invalid_value_message("map", "map with a single key"));
    const auto& member = *o->begin();
    current_ = &member.second;
    return EnumHead{member.first, true};
  }
  return fail(invalid_type("string or map"));
}

// begin_enum pushes no frame, even for a map, so there is nothing to close.
Result<void> ValueReader::end_enum() { return {}; }

Error ValueReader::invalid_type(std::string_view expected) {
  if (current_ == nullptr) return Error("expected value");
  // The description must be built before the pointer to the value is cleared.
  std::string found = found_value(*current_);
  current_ = nullptr;
  return Error(invalid_type_message(found, expected));
}

// Passes the message on unchanged, with no position added.
Error ValueReader::error_here(std::string message) const { return Error(std::move(message)); }

}  // namespace tolvex::json
