/*
 * Implements member lookup and editing for insertion-ordered objects, and the checked conversions
 * and subscripts of a generic JSON value. Members sit in one vector that find scans from the
 * front, and set relies on find to keep keys unique. The unchecked appends skip that scan, and
 * dedupe restores uniqueness by replaying the members through set. Subscripts fall back to one
 * shared null, so chained lookups need no checks in between.
 */
#include "json/value.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace tolvex::json {

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Goes through set, so a key repeated in the list keeps its first position and takes its last
  // value.
  for (const auto& m : members) set(m.first, m.second);
}

Value* Object::find(std::string_view key) noexcept {
  for (auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

const Value* Object::find(std::string_view key) const noexcept {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value& Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  // Growth may move all members, so pointers and references obtained earlier from find or set do
  // not survive an append.
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

bool Object::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

void Object::push_back_unchecked(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

Value& Object::emplace_back_unchecked(std::string key) {
  // Builds the pair in place; the empty tuple default-constructs the value, which makes it null.
  members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
  return members_.back().second;
}

void Object::dedupe() {
  const std::size_t n = members_.size();
  if (n < 2) return;
  bool repeated = false;
  // Comparing pairs needs no allocation and costs at most 120 comparisons for 16 members.
  if (n <= 16) {
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members_[i].first == members_[j].first) {
          repeated = true;
          break;
        }
      }
    }
  } else {
    // Sorts indices, not members, so repeated keys become neighbours while the insertion order
    // stays untouched.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return members_[a].first < members_[b].first; });
    for (std::size_t i = 1; i < n; ++i) {
      if (members_[order[i]].first == members_[order[i - 1]].first) {
        repeated = true;
        break;
      }
    }
  }
  if (!repeated) return;
  // Rare path: rebuild, each later value replacing the earlier in place.
  std::vector<Member> old = std::move(members_);
  members_.clear();
  for (auto& m : old) set(std::move(m.first), std::move(m.second));
}

bool operator==(const Object& a, const Object& b) {
  // Equal sizes plus a one-way search are enough only while keys are unique, so run dedupe before
  // comparing after unchecked appends.
  if (a.size() != b.size()) return false;
  for (const auto& m : a) {
    const Value* other = b.find(m.first);
    if (other == nullptr || !(*other == m.second)) return false;
  }
  return true;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    // Anything above 9223372036854775807 gives nullopt instead of wrapping to a negative number.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) {
    // signed_raw can hold a non-negative number as signed: 5 converts, -1 gives nullopt.
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<double> Value::as_double() const noexcept {
  switch (type()) {
    // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Type::unsigned_integer: return static_cast<double>(u64_unchecked());
    case Type::signed_integer: return static_cast<double>(i64_unchecked());
    case Type::floating: return double_unchecked();
    default: return std::nullopt;
  }
}

namespace {
const Value& shared_null() noexcept {
  static const Value null;
  return null;
}
}  // namespace

const Value& Value::operator[](std::string_view key) const noexcept {
  if (const Object* o = as_object()) {
    if (const Value* v = o->find(key)) return *v;
  }
  return shared_null();
}

const Value& Value::operator[](std::size_t index) const noexcept {
  if (const Array* a = as_array()) {
    if (index < a->size()) return (*a)[index];
  }
  return shared_null();
}

// The variant compares the held alternative first, then its content; a NaN is unequal even to
// itself.
bool operator==(const Value& a, const Value& b) noexcept { return a.data_ == b.data_; }

}  // namespace tolvex::json
