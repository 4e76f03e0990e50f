// The sound settings as the first known program on PATH, started and not
// waited for.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/sound_settings.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;

// A program in `folder` that writes its arguments to <folder>/<name>.ran. The
// file appears only once written (renamed into place), so a test that sees it
// reads the whole line.
void fake_program(const fs::path& folder, const std::string& name) {
  const auto path = folder / name;
  const auto ran = (folder / (name + ".ran")).string();
  std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << ran << ".part' && mv '" << ran << ".part' '" << ran << "'\n";
  ::chmod(path.c_str(), 0755);
}

TEST(SoundSettings, StartsTheFirstListedProgramFoundOnThePath) {
  testing::TempDir first;
  testing::TempDir second;
  fake_program(second.path(), "pavucontrol");
  fake_program(second.path(), "xfce4-settings-manager");
  const std::string path = first.path().string() + ":" + second.path().string();

  auto settings = linux_impl::make_sound_settings(linux_impl::default_sound_settings_programs(), path);
  ASSERT_TRUE(settings->open());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(second.path() / "xfce4-settings-manager.ran"); }));
  EXPECT_FALSE(fs::exists(second.path() / "pavucontrol.ran")) << "only the first one found";

  fake_program(first.path(), "gnome-control-center");
  ASSERT_TRUE(settings->open());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(first.path() / "gnome-control-center.ran"); }));
  std::ifstream ran(first.path() / "gnome-control-center.ran");
  std::string args;
  std::getline(ran, args);
  EXPECT_EQ(args, "sound");
}

TEST(SoundSettings, NoProgramOnThePathIsASuccess) {
  testing::TempDir empty;
  auto settings = linux_impl::make_sound_settings(linux_impl::default_sound_settings_programs(), empty.path().string());
  EXPECT_TRUE(settings->open());
}

}  // namespace
}  // namespace tolvex::platform
