/*
 * Checks how a URL scheme is tied to the application on Linux: registering writes a desktop entry
 * that handles the scheme and makes it the default in mimeapps.list. The text helpers beneath
 * this, for quoting, escaping and editing keys, are tested on their own with small inputs. A
 * simulated version records schemes and can be told to fail.
 */
#include "platform/url_scheme.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/url_scheme.h"
#include "platform/sim/url_scheme.h"
#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;

TEST(LinuxUrlScheme, WritesHandlerEntryAndDefaultAssociation) {
  testing::TempDir dir;
  const fs::path applications = dir.path() / "applications";
  // The space in the program path forces the quotes seen in the Exec line below.
  auto owned = linux_impl::make_url_scheme(applications, "/opt/Tolvex App/tolvex");
  UrlScheme& schemes = *owned;

  ASSERT_TRUE(schemes.register_scheme("Tolvex"));
  EXPECT_EQ(linux_impl::url_scheme_desktop_id("Tolvex"), "com.tolvex.desktop-tolvex.desktop");
  EXPECT_EQ(read_file(applications / "com.tolvex.desktop-tolvex.desktop").value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tolvex\n"
            "Exec=\"/opt/Tolvex App/tolvex\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/tolvex;\n");
  EXPECT_EQ(read_file(applications / "mimeapps.list").value(),
            "[Default Applications]\nx-scheme-handler/tolvex=com.tolvex.desktop-tolvex.desktop;\n");

  // Other associations stay; registering again does not duplicate the line.
  ASSERT_TRUE(write_file_atomic(applications / "mimeapps.list",
                                "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                                "x-scheme-handler/tolvex=someone-else.desktop;\ntext/html=browser.desktop;\n"));
  // The existing line is replaced where it stands, while the new staging scheme goes to the end of
  // its group. The unrelated group and the text/html line keep their places.
  ASSERT_TRUE(schemes.register_scheme("tolvex"));
  ASSERT_TRUE(schemes.register_scheme("tolvex-staging"));
  EXPECT_EQ(read_file(applications / "mimeapps.list").value(),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/tolvex=com.tolvex.desktop-tolvex.desktop;\ntext/html=browser.desktop;\n"
            "x-scheme-handler/tolvex-staging=com.tolvex.desktop-tolvex-staging.desktop;\n");

  // Rejected names: empty, starting with a digit, or holding a space, a line break or a colon. The
  // line break matters most, as it would add a line of its own to the desktop entry.
  for (const char* bad : {"", "1abc", "a b", "a\nMimeType=x", "tolvex:"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(schemes.register_scheme(bad));
  }
}

TEST(DesktopEntry, ExecQuotingAndValueEscaping) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  // A space or a special character brings double quotes, inside which $ and " get a backslash. A
  // percent sign is doubled without quotes, because a single one starts a field code such as %u.
  const Case cases[] = {
      {"/usr/bin/tolvex", "/usr/bin/tolvex"},
      {"/opt/a b/tolvex", "\"/opt/a b/tolvex\""},
      {"/opt/$x/\"q\"", "\"/opt/\\$x/\\\"q\\\"\""},
      {"/opt/100%", "/opt/100%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(linux_impl::quote_exec_argument(c.argument), c.quoted);
  }
  // The leading space becomes \s, the backslash is doubled and the line break becomes \n;
  // unescaping restores the same text.
  EXPECT_EQ(linux_impl::escape_value(" a\\b\nc"), "\\sa\\\\b\\nc");
  EXPECT_EQ(linux_impl::unescape_value("\\sa\\\\b\\nc"), " a\\b\nc");
  // A missing group is added at the end, and a blank line already there is not doubled.
  EXPECT_EQ(linux_impl::set_key("", "G", "k", "v"), "[G]\nk=v\n");
  EXPECT_EQ(linux_impl::set_key("[H]\nk=1\n\n", "G", "k", "v"), "[H]\nk=1\n\n[G]\nk=v\n");
  // The lookup skips the same key in group H, accepts spaces around the equals sign and returns
  // the unescaped value.
  EXPECT_EQ(linux_impl::find_key("[H]\nk=1\n[G]\nk = a\\sb\n", "G", "k"), "a b");
  EXPECT_EQ(linux_impl::find_key("[H]\nk=1\n", "G", "k"), std::nullopt);
}

TEST(SimUrlScheme, RecordsLowerCaseAndFailsOnRequest) {
  sim::SimUrlScheme schemes;
  ASSERT_TRUE(schemes.register_scheme("Tolvex"));
  // A refused name leaves no trace, so the set below holds just the first scheme, in lower case.
  EXPECT_FALSE(schemes.register_scheme("no scheme"));
  EXPECT_EQ(schemes.registered(), (std::set<std::string>{"tolvex"}));
  schemes.fail_with("denied");
  auto r = schemes.register_scheme("tolvex-staging");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "denied");
}

}  // namespace
}  // namespace tolvex::platform
