/*
 * Checks that the AT-SPI reader finds no window, and logs its failure just once, when no
 * accessibility bus can be reached.
 */
#include "platform/linux/accessibility.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/detection_layers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

TEST(AtspiReader, WithoutAnAccessibilityBusOneWarningAndNoWindow) {
  testing::LogCapture logs;
  testing::TempDir dir;
  // The directory is new, so no socket exists at this path and connecting fails. Both variables
  // point there, which leaves neither the session bus nor the accessibility bus reachable.
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
  // The comparison accepts any process, so a name mismatch cannot explain the missing window.
  auto reader = linux_impl::make_atspi_reader(
      {.executables = {"chromium.exe"}, .web_hosts = {}, .title_filter = {}, .grid_marker = {}, .large_budget = true},
      linux_impl::proc_processes(), [](std::string_view, const std::vector<std::string>&) { return true; });
  EXPECT_TRUE(std::holds_alternative<AxNoWindow>(reader->snapshot()));
  EXPECT_TRUE(std::holds_alternative<AxNoWindow>(reader->snapshot()));
  EXPECT_TRUE(std::holds_alternative<AxNoWindow>(reader->find_first(false, [](const AxNode&) { return true; })));
  EXPECT_TRUE(std::holds_alternative<AxNoWindow>(reader->snapshot_geometry()));
  // Four calls failed before this, yet the warning came once.
  EXPECT_EQ(logs.count("[diarization] failed to initialize UI Automation"), 1u);
  unsetenv("AT_SPI_BUS_ADDRESS");
}

}  // namespace
}  // namespace tolvex::platform
