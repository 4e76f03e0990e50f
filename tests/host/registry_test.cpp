/*
 * Checks that a registry holds one shared object per type, and how types are spelled in its error
 * texts.
 */
#include <gtest/gtest.h>

#include "host/service_registry.h"

namespace tolvex::host {
namespace demo {
struct Settings {
  int value = 0;
};
}  // namespace demo

namespace {

using demo::Settings;

TEST(Registry, ManageTryStateAndState) {
  Registry registry;
  EXPECT_EQ(registry.try_state<Settings>(), nullptr);
  try {
    (void)registry.state<Settings>();
    // Reached only if state() did not throw.
    FAIL() << "expected StateNotManaged";
  } catch (const StateNotManaged& e) {
    EXPECT_STREQ(e.what(), "state() called before manage() for tolvex::host::demo::Settings");
  }
  EXPECT_TRUE(registry.manage(std::make_shared<Settings>(Settings{1})));
  // A refused manage() leaves the earlier object in place, so the value below is still 1.
  EXPECT_FALSE(registry.manage(std::make_shared<Settings>(Settings{2})));  // the first stays
  EXPECT_EQ(registry.state<Settings>()->value, 1);
  EXPECT_EQ(registry.try_state<Settings>(), registry.state<Settings>());
  EXPECT_FALSE(registry.manage<Settings>(nullptr));
}

TEST(Registry, TypeNames) {
  EXPECT_EQ(type_name<int>(), "int");
  // This is the spelling of libstdc++, so the check depends on that library.
  EXPECT_EQ(type_name<std::string>(), "std::__cxx11::basic_string<char>");
}

}  // namespace
}  // namespace tolvex::host
