/*
 * Checks that the autostart manager writes, finds and removes its entry through the registry
 * interface, over a simulated registry and the Linux one, and that registry failures come back as
 * error texts. Enabling is checked twice: through the manager, then by reading the value straight
 * from the registry. The Linux registry works in a temporary directory, where the entry is a
 * desktop file.
 */
#include "host/autostart_plugin.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/linux/registry.h"
#include "platform/sim/registry.h"
#include "support/temp_dir.h"

namespace tolvex::host {
namespace {

namespace rs = platform::registry_status;
using platform::RegistryHive;
using platform::registry_detail::kRunKey;

TEST(AutostartManager, EnableQueryDisableOverBothRegistries) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::shared_ptr<platform::Registry> registry;
  };
  const Case cases[] = {
      {"sim", std::make_shared<platform::sim::SimRegistry>()},
      {"linux", platform::linux_impl::make_registry(
                    platform::linux_impl::LinuxRegistryPaths{dir.path() / "autostart", {}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartManager manager(c.registry, {"Tolvex", "/opt/Tolvex App/tolvex", {"--from-autostart"}});
    EXPECT_EQ(manager.entry_data(), "/opt/Tolvex App/tolvex --from-autostart");
    EXPECT_EQ(manager.is_enabled(), false);
    ASSERT_TRUE(manager.enable());
    EXPECT_EQ(manager.is_enabled(), true);

    // The value is what the registry code reads back.
    platform::RegistryKey key;
    ASSERT_EQ(c.registry->open_key(RegistryHive::current_user, kRunKey, platform::registry_access::read, key),
              rs::success);
    std::vector<std::byte> buffer(1024);
    platform::RegistryValueInfo info;
    ASSERT_EQ(c.registry->query_value(key, "Tolvex", platform::RegistryText::ansi, std::span(buffer), info),
              rs::success);
    // The reported size of an ANSI value includes the closing NUL, so 1 is taken off.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), info.size_bytes - 1),
              "/opt/Tolvex App/tolvex --from-autostart");
    c.registry->close_key(key);

    ASSERT_TRUE(manager.disable());
    EXPECT_EQ(manager.is_enabled(), false);
    // Disabling an entry that is already gone counts as success.
    EXPECT_TRUE(manager.disable());
  }
  EXPECT_EQ(platform::read_file(dir.path() / "autostart" / "Tolvex.desktop").has_value(), false);
}

TEST(AutostartManager, RegistryFailuresBecomeErrorTexts) {
  auto registry = std::make_shared<platform::sim::SimRegistry>();
  AutostartManager manager(registry, {"Tolvex", "/opt/tolvex", {}});
  // This one failure hits both writing and removing the value, so enable() and disable() fail with
  // the same status.
  registry->fail_set_with(rs::access_denied);
  EXPECT_EQ(manager.enable().error().message(), "failed to write autostart entry: registry status 5");
  EXPECT_EQ(manager.disable().error().message(), "failed to remove autostart entry: registry status 5");
  registry->fail_open_with(rs::access_denied);
  EXPECT_EQ(manager.is_enabled().error().message(), "failed to read autostart entry: registry status 5");
  // Failed calls must close the key too; a key left open would be counted here.
  EXPECT_EQ(registry->open_key_count(), 0u);
}

}  // namespace
}  // namespace tolvex::host
