// local-service/msgpack: a small MessagePack decoder for the live-audio
// messages (nil, booleans, integers, floats, str, bin, arrays and maps).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace tolvex::local_service {

// One decoded MessagePack value. Plain value type.
//
//   auto v = decode_msgpack(bytes);
//   if (v) if (const auto* audio = v->find("audio")) use(audio->bin());
struct MsgValue {
  struct Bin {
    std::string bytes;
  };
  using Array = std::vector<MsgValue>;
  using Map = std::vector<std::pair<MsgValue, MsgValue>>;
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Bin, Array, Map> data{nullptr};

  // Map lookup by a string key; nullptr when absent or not a map.
  [[nodiscard]] const MsgValue* find(std::string_view key) const;
  [[nodiscard]] const std::string* str() const { return std::get_if<std::string>(&data); }
  [[nodiscard]] const Bin* bin() const { return std::get_if<Bin>(&data); }
  [[nodiscard]] const Array* array() const { return std::get_if<Array>(&data); }
  // Any integer that fits; nullopt otherwise.
  [[nodiscard]] std::optional<std::int64_t> integer() const;
  // JSON form for the request log: bin becomes {"bin_bytes": N}, map keys
  // that are not strings are written as their JSON text.
  [[nodiscard]] json::Value to_json() const;
};

// Decodes exactly one value filling `bytes`; nesting is limited to 32 levels.
[[nodiscard]] Result<MsgValue> decode_msgpack(std::string_view bytes);

}  // namespace tolvex::local_service
