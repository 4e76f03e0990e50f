// The credential store over a real Secret Service: a private D-Bus session
// with a freshly unlocked login keyring in temporary folders. The test binary
// runs itself inside that session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/credential_store.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kChildVariable = "TOLVEX_SECRET_SERVICE_CHILD";

bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(SecretServiceTest, StoresReadsAndRemovesTheRefreshToken) {
  if (std::getenv(kChildVariable) != nullptr) {
    auto store = tolvex::platform::linux_impl::secret_service_credential_store();
    auto absent = store->read("tolvex-test", "refresh_token");
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_FALSE(*absent);
    ASSERT_TRUE(store->write("tolvex-test", "refresh_token", "r-1"));
    ASSERT_TRUE(store->write("tolvex-test", "refresh_token", "r-2"));
    auto read = store->read("tolvex-test", "refresh_token");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, "r-2");
    ASSERT_TRUE(store->remove("tolvex-test", "refresh_token"));
    ASSERT_TRUE(store->remove("tolvex-test", "refresh_token"));  // a missing entry is no error
    auto gone = store->read("tolvex-test", "refresh_token");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    return;
  }
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon") || !on_path("gdbus")) {
    GTEST_SKIP() << "no Secret Service tools";
  }
  tolvex::testing::TempDir dir;
  for (const char* sub : {"home", "data", "runtime"}) std::filesystem::create_directories(dir.path() / sub);
  std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = (dir.path() / "child.log").string();
  // The daemon runs in the foreground as a child of this script, so the pid
  // it is ended by is the one the script started; the child test runs once
  // the daemon owns the Secret Service name on the private bus.
  const std::string daemon_log = (dir.path() / "daemon.log").string();
  const std::string script =
      "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets > '" + daemon_log +
      "' 2>&1 & pid=$!; "
      "if gdbus wait --session --timeout 30 org.freedesktop.secrets; then "
      "TOLVEX_SECRET_SERVICE_CHILD=1 '" + self + "' --gtest_filter=SecretServiceTest.* > '" + log + "' 2>&1; rc=$?; "
      "else echo 'the keyring daemon did not start' > '" + log + "'; cat '" + daemon_log + "' >> '" + log + "'; rc=1; fi; "
      "kill \"$pid\"; wait \"$pid\"; exit $rc";
  const std::string command = "env HOME='" + (dir.path() / "home").string() + "' XDG_DATA_HOME='" +
                              (dir.path() / "data").string() + "' XDG_RUNTIME_DIR='" +
                              (dir.path() / "runtime").string() + "' dbus-run-session -- sh -c \"" +
                              [&] {
                                std::string escaped;
                                for (char c : script) {
                                  if (c == '"' || c == '$' || c == '\\' || c == '`') escaped.push_back('\\');
                                  escaped.push_back(c);
                                }
                                return escaped;
                              }() + "\"";
  int rc = std::system(command.c_str());
  std::string output;
  if (FILE* f = std::fopen(log.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) output.append(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
