// The remote-speaker slot and the diarization split switch: only "1" and "0"
// of its variable count, then the gate service, then off.
#include "core/remote_speaker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixed_feature_gates.h"

namespace tolvex::core {
namespace {

// A reader gets its own copy: later writes do not change a value already taken, and an empty slot
// reads as nullopt.
TEST(RemoteSpeakerSlot, ReadersCopyWhatTheLastWriterStored) {
  RemoteSpeakerSlot slot;
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.set("Ada");
  std::optional<std::string> copy = slot.get();
  slot.set("Bo");
  EXPECT_EQ(copy, "Ada");
  EXPECT_EQ(slot.get(), "Bo");
  slot.clear();
  EXPECT_EQ(slot.get(), std::nullopt);

  // Readers and a writer at once see only whole values.
  std::thread writer([&] {
    // Alternates a full name with none, so a reader that saw a half-written value would find
    // something other than these two.
    for (int i = 0; i < 2000; ++i) slot.set(i % 2 == 0 ? std::optional<std::string>("Ada Lovelace") : std::nullopt);
  });
  for (int i = 0; i < 2000; ++i) {
    const auto name = slot.get();
    EXPECT_TRUE(!name || *name == "Ada Lovelace");
  }
  writer.join();
}

// Blanks round the digit are ignored, but the words TRUE and false, whatever they might suggest,
// leave the decision to the gate service.
TEST(DiarizationSplit, OnlyOneAndZeroOverrideTheGate) {
  enum class Service { on, off, none };
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<bool> forced;  // none: the gate decides
  } cases[] = {
      {"one with blanks", " 1 ", true},
      {"zero", "0", false},
      {"TRUE is no override here", "TRUE", std::nullopt},
      {"false is no override here", "false", std::nullopt},
      {"unset", std::nullopt, std::nullopt},
  };
  const std::string variable(kDiarizationSplitGate.variable);
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_EQ(::setenv(variable.c_str(), c.value->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(variable.c_str()), 0);
    }
    for (Service service : {Service::on, Service::off, Service::none}) {
      SCOPED_TRACE(std::string(c.name) + ", gate service " +
                   (service == Service::on ? "on" : service == Service::off ? "off" : "absent"));
      std::shared_ptr<testing::FixedFeatureGates> gates;
      if (service != Service::none) gates = std::make_shared<testing::FixedFeatureGates>(service == Service::on);
      // A forced value wins: "0" gives false with the service on. "TRUE" forces nothing, so the
      // result is true only when the service says on, and a missing service gives false.
      EXPECT_EQ(diarization_split_enabled(gates.get()), c.forced.value_or(service == Service::on));
      if (gates) {
        // A forced value must settle the matter without a query; otherwise the service is asked
        // once, by the gate's name.
        EXPECT_EQ(gates->asked(), c.forced ? std::vector<std::string>{}
                                           : std::vector<std::string>{"desktop_diarization_split"});
      }
    }
  }
  // The environment belongs to the whole process, so a value left here would reach later tests.
  ASSERT_EQ(::unsetenv(variable.c_str()), 0);
}

}  // namespace
}  // namespace tolvex::core
