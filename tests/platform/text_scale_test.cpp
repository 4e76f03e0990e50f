// The text scale read from the desktop's interface settings over the keyfile
// settings backend of a temporary configuration folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/linux/text_scale.h"
#include "platform/sim/text_scale.h"
#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

TEST(TextScale, ReadsTheInterfaceSettingThroughTheSettingsBackend) {
  tolvex::testing::TempDir config;
  std::filesystem::create_directories(config.path() / "glib-2.0" / "settings");
  std::ofstream(config.path() / "glib-2.0" / "settings" / "keyfile")
      << "[org/gnome/desktop/interface]\ntext-scaling-factor=1.5\n";
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  EXPECT_DOUBLE_EQ(linux_impl::make_text_scale()->text_scale_factor(), 1.5);
}

TEST(TextScale, SimulatedIsSettable) {
  sim::SimTextScale scale;
  EXPECT_DOUBLE_EQ(scale.text_scale_factor(), 1.0);
  scale.set(1.25);
  EXPECT_DOUBLE_EQ(scale.text_scale_factor(), 1.25);
}

}  // namespace
}  // namespace tolvex::platform
