// local-service/service_util: answer and body helpers shared by the service's
// handler files (service.cpp, service_feeds.cpp). Internal to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http_message.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "runtime/clock.h"

namespace tolvex::local_service {

inline constexpr std::string_view kDefaultUserId = "1001";

inline Reply json_reply(unsigned status, const json::Value& value) {
  return Reply::json(status, json::to_string(value));
}

inline Reply error_reply(unsigned status, std::string_view message) {
  return json_reply(status, json::Object{{"error", message}});
}

inline Reply unauthorized() { return error_reply(401, "unauthorized"); }

inline Reply not_found() { return error_reply(404, "not found"); }

// The request body as a JSON object, or why it is not one.
inline Result<json::Object> body_object(const Request& request) {
  auto value = json::parse(request.body);
  if (!value) return fail(value.error().with_context("invalid JSON body"));
  if (!value->is_object()) return fail("the JSON body is not an object");
  return std::move(*value->as_object());
}

// Sets every key of `from` on `into`, replacing values it already has.
inline void overlay(json::Object& into, const json::Object& from) {
  for (const auto& [k, v] : from) into.set(k, v);
}

inline std::optional<std::string> string_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

inline std::optional<std::uint64_t> u64_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  return v->as_u64();
}

inline bool bool_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->as_bool().value_or(false);
}

// A UTC time as RFC 3339 text with milliseconds ("...T04:05:06.789Z").
inline std::string time_text(runtime::SystemTime time) {
  using namespace std::chrono;
  const auto t = time_point_cast<milliseconds>(time);
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  return buffer;
}

}  // namespace tolvex::local_service
