// Small record types shared by the JSON tests and the fuzz harness.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.h"

namespace demo {

namespace json = tolvex::json;

enum class Plan { free, pro, enterprise_plus };

// Each entry gives the text read and written, the value, and the name shown in debug output:
// `Plan::enterprise_plus` is `"enterprise_plus"` in JSON but `EnterprisePlus` in debug text. The
// unnamed `type_tag` parameter lets argument-dependent lookup find this function in the namespace
// of the enumeration.
inline json::Enum<Plan> json_describe(json::type_tag<Plan>) {
  return json::enumeration<Plan>("Plan", {{"free", Plan::free, "Free"},
                                          {"pro", Plan::pro, "Pro"},
                                          {"enterprise_plus", Plan::enterprise_plus, "EnterprisePlus"}});
}

struct Billing {
  Plan plan = Plan::free;
  static json::Record<Billing> describe() { return json::record<Billing>("Billing", {json::field<&Billing::plan>("plan")}); }
};

struct User {
  std::string id;
  Billing billing_account;
  std::optional<std::string> email;
  bool gdpr = false;
  std::optional<std::int64_t> quota;
  std::optional<json::Value> workspace;
  bool opt_in = false;

  static json::Record<User> describe() {
    // The order of the entries is also the positional form: `["u",["free"],null,false,5,[],true]`
    // fills `id` through `opt_in` in turn, so inserting or moving an entry changes what such
    // arrays mean. `opt_in` also reads from `optIn` and may be missing.
    return json::record<User>("User", {
                                          json::field<&User::id>("id"),
                                          json::field<&User::billing_account>("billing_account").write_as("billingAccount"),
                                          json::field<&User::email>("email"),
                                          json::field<&User::gdpr>("gdpr"),
                                          json::field<&User::quota>("quota"),
                                          json::field<&User::workspace>("workspace"),
                                          json::field<&User::opt_in>("opt_in").alt("optIn").with_default(),
                                      });
  }
};

struct Circle {
  double r = 0;
  static json::Record<Circle> describe() { return json::record<Circle>("Circle", {json::field<&Circle::r>("r")}); }
};

struct Shape {
  std::variant<std::monostate, Circle, std::string> v;
  // Names pair with the alternatives of `v` by position, so both lists must keep the same order:
  // `std::monostate` is the bare text `"Empty"`, and a circle is `{"Circle":{"r":2.5}}`.
  static auto describe() { return json::tagged("Shape", &Shape::v, {"Empty", "Circle", "Label"}); }
};

struct NumberOrString {
  std::variant<std::int64_t, std::string> v;
  static auto describe() { return json::untagged("NumberOrString", &NumberOrString::v); }
};

}  // namespace demo
