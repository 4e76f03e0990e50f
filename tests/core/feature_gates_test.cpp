// The gate rule: an environment variable's override first, then the gate
// service, off without one.
#include "core/feature_gates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fixed_feature_gates.h"

namespace tolvex::core {
namespace {

// The tests set the variable named first, and the gate service must be asked for the gate named
// second.
constexpr OverridableGate kGate{"TOLVEX_DESKTOP_TEST_GATE", "desktop_test_gate"};

// Sets (or, with none, unsets) the variable for one case.
void set_variable(const std::optional<std::string>& value) {
  // The std::string copy gives setenv and unsetenv the null-terminated name they need.
  const std::string name(kGate.variable);
  if (value) {
    ASSERT_EQ(::setenv(name.c_str(), value->c_str(), 1), 0);
  } else {
    ASSERT_EQ(::unsetenv(name.c_str()), 0);
  }
}

// Runs each value of the variable against a service that says on, one that says off, and none at
// all.
TEST(GateRule, TheOverrideComesFirstThenTheGateServiceThenOff) {
  enum class Service { on, off, none };
  struct Case {
    const char* name;
    std::optional<std::string> value;
    GateOverride says;
  } cases[] = {
      {"blanks and capitals", " TRUE ", GateOverride::On},
      {"one", "1", GateOverride::On},
      {"zero", "0", GateOverride::Off},
      {"false", "false", GateOverride::Off},
      {"other text", "yes", GateOverride::None},
      {"empty", "", GateOverride::None},
      {"unset", std::nullopt, GateOverride::None},
      {"not valid UTF-8", "true\xC3", GateOverride::None},
  };
  for (const auto& c : cases) {
    set_variable(c.value);
    EXPECT_EQ(env_gate_override(kGate.variable), c.says) << c.name;
    for (Service service : {Service::on, Service::off, Service::none}) {
      SCOPED_TRACE(std::string(c.name) + ", gate service " +
                   (service == Service::on ? "on" : service == Service::off ? "off" : "absent"));
      std::shared_ptr<testing::FixedFeatureGates> gates;
      // A new service is built for each combination, so its list of asked names starts empty.
      if (service != Service::none) gates = std::make_shared<testing::FixedFeatureGates>(service == Service::on);
      // An override wins over the service: "0" gives false even when the service says on. "yes" is
      // no override, so the service's answer stands, and a missing service counts as off.
      const bool expected = c.says == GateOverride::On || (c.says == GateOverride::None && service == Service::on);
      EXPECT_EQ(gate_is_on(kGate, gates.get()), expected);
      if (gates) {
        // Without an override the service is asked exactly once, by the gate's name and not the
        // variable's.
        const auto asked = c.says == GateOverride::None ? std::vector<std::string>{"desktop_test_gate"}
                                                            : std::vector<std::string>{};
        EXPECT_EQ(gates->asked(), asked) << "the service is asked only without an override";
      }
    }
  }
}

}  // namespace
}  // namespace tolvex::core
