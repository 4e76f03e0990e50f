/*
 * Checks a registry interface that has a Linux implementation backed by files and a simulated one.
 * The contract tests run against both and fix the status codes, sizes and access rights they must
 * share. The Linux tests then look at the files behind the values: Run values become autostart
 * entries, and MachineGuid comes from a machine id file. The remaining tests cover the text
 * conversion and the simulation's own controls. Calls follow one path: open a key with the rights
 * needed, use it, then close it.
 */
#include "platform/registry_api.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/files.h"
#include "platform/linux/registry.h"
#include "platform/machine_id.h"
#include "platform/sim/registry.h"
#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;
namespace status = registry_status;
using registry_detail::kCryptographyKey;
using registry_detail::kRunKey;

// The size is taken from the query and not from the vector, which may be larger. It may cover the
// terminating NUL, so callers either expect that byte or pass one less. It must not exceed the
// size of the vector.
std::string as_text(const std::vector<std::byte>& bytes, std::uint32_t size) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), size);
}

// Both implementations answer the same way through the interface.
struct Subject {
  std::string name;
  // Null for the simulation, which needs no folder. Declared before registry so that it is
  // destroyed after it, and the folder outlives the registry that uses it.
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<Registry> registry;
};

Subject linux_subject() {
  auto dir = std::make_unique<testing::TempDir>();
  // Neither path exists. Run values therefore start out missing, and so does MachineGuid, which
  // KeysAndRights relies on.
  auto registry = linux_impl::make_registry(
      linux_impl::LinuxRegistryPaths{dir->path() / "autostart", {dir->path() / "no-machine-id"}});
  return {"linux", std::move(dir), std::move(registry)};
}

Subject sim_subject() { return {"sim", nullptr, std::make_unique<sim::SimRegistry>()}; }

// The parameter is a function and not a Subject, because a Subject owns unique pointers and cannot
// be copied. Calling it gives each test a fresh registry with no values left from another test.
class RegistryContract : public ::testing::TestWithParam<Subject (*)()> {};

TEST_P(RegistryContract, RunKeyMissingSetQuerySizesAndDelete) {
  auto subject = GetParam()();
  SCOPED_TRACE(subject.name);
  Registry& reg = *subject.registry;

  RegistryKey key;
  ASSERT_EQ(reg.open_key(RegistryHive::current_user, kRunKey, registry_access::query_value | registry_access::set_value,
                         key),
            status::success);
  RegistryValueInfo info;
  // The key opens although it holds no value yet; a missing value is reported only by the query or
  // the delete.
  EXPECT_EQ(reg.query_value(key, "Tolvex", RegistryText::ansi, std::nullopt, info), status::file_not_found);
  EXPECT_EQ(reg.delete_value(key, "Tolvex"), status::file_not_found);

  // Has a blank and a percent sign, which the Linux side has to quote or double in its file. The
  // text is 44 bytes long, so the sizes expected below are 45 for ansi and 90 for wide, terminator
  // included.
  const std::string data = "/opt/Tolvex App/tolvex --from-autostart 100%";
  ASSERT_EQ(reg.set_string_value(key, "Tolvex", data), status::success);

  struct Case {
    const char* name;
    RegistryText form;
    std::uint32_t expected_size;
  };
  for (auto c : {Case{"ansi", RegistryText::ansi, static_cast<std::uint32_t>(data.size() + 1)},
                 Case{"wide", RegistryText::wide, static_cast<std::uint32_t>(2 * (data.size() + 1))}}) {
    SCOPED_TRACE(c.name);
    // Cleared before each query so that a size left by the previous call cannot make the check
    // pass.
    info = {};
    // Without a buffer the query succeeds and reports only the type and the size to allocate.
    EXPECT_EQ(reg.query_value(key, "Tolvex", c.form, std::nullopt, info), status::success);
    EXPECT_EQ(info.type, registry_type::sz);
    EXPECT_EQ(info.size_bytes, c.expected_size);

    // One byte too few must give more_data and still report the full size, so that a caller can
    // allocate and ask again.
    std::vector<std::byte> small(c.expected_size - 1);
    info = {};
    EXPECT_EQ(reg.query_value(key, "Tolvex", c.form, std::span(small), info), status::more_data);
    EXPECT_EQ(info.size_bytes, c.expected_size);

    // Eight spare bytes show that the reported size is that of the data and not that of the
    // buffer.
    std::vector<std::byte> exact(c.expected_size + 8);
    info = {};
    ASSERT_EQ(reg.query_value(key, "Tolvex", c.form, std::span(exact), info), status::success);
    EXPECT_EQ(info.size_bytes, c.expected_size);
    if (c.form == RegistryText::ansi) { EXPECT_EQ(as_text(exact, info.size_bytes), data + '\0'); }
    if (c.form == RegistryText::wide) {
      // Wide text is UTF-16 with the low byte first, so '/' is followed by a zero byte.
      EXPECT_EQ(exact[0], std::byte{'/'});
      EXPECT_EQ(exact[1], std::byte{0});
    }
  }

  // Replacing keeps one value.
  ASSERT_EQ(reg.set_string_value(key, "Tolvex", "\"/opt/Tolvex App/tolvex\" --from-autostart"), status::success);
  std::vector<std::byte> buffer(1024);
  ASSERT_EQ(reg.query_value(key, "Tolvex", RegistryText::ansi, std::span(buffer), info), status::success);
  EXPECT_EQ(as_text(buffer, info.size_bytes - 1), "\"/opt/Tolvex App/tolvex\" --from-autostart");

  // The explicit length 3 keeps the NUL in the view. A value with a NUL inside is refused, and the
  // delete on the next line still finds the earlier value.
  EXPECT_EQ(reg.set_string_value(key, "Tolvex", std::string_view("a\0b", 3)), status::invalid_parameter);
  EXPECT_EQ(reg.delete_value(key, "Tolvex"), status::success);
  EXPECT_EQ(reg.query_value(key, "Tolvex", RegistryText::ansi, std::nullopt, info), status::file_not_found);

  EXPECT_EQ(reg.close_key(key), status::success);
  EXPECT_EQ(reg.close_key(key), status::invalid_handle);
  // The value was deleted above, yet the answer is invalid_handle and not file_not_found: the key
  // is checked before the name is looked up.
  EXPECT_EQ(reg.query_value(key, "Tolvex", RegistryText::ansi, std::nullopt, info), status::invalid_handle);
}

TEST_P(RegistryContract, KeysAndRights) {
  auto subject = GetParam()();
  SCOPED_TRACE(subject.name);
  Registry& reg = *subject.registry;
  struct Case {
    const char* name;
    RegistryHive hive;
    std::string_view subkey;
    std::uint32_t access;
    RegistryStatus expected;
  };
  // Key names match in any case, and the hive is part of the key: the Run path exists only for the
  // current user. The cryptography key refuses write access already at opening, so a caller learns
  // of it before setting anything.
  const Case cases[] = {
      {"run, any case", RegistryHive::current_user, "SOFTWARE\\microsoft\\windows\\currentversion\\run",
       registry_access::read, status::success},
      {"run under the machine hive", RegistryHive::local_machine, kRunKey, registry_access::read,
       status::file_not_found},
      {"another key", RegistryHive::current_user, "Software\\Tolvex", registry_access::read, status::file_not_found},
      {"cryptography read", RegistryHive::local_machine, kCryptographyKey, registry_access::read, status::success},
      {"cryptography write", RegistryHive::local_machine, kCryptographyKey, registry_access::write,
       status::access_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryKey key;
    EXPECT_EQ(reg.open_key(c.hive, c.subkey, c.access, key), c.expected);
    if (c.expected == status::success) { EXPECT_EQ(reg.close_key(key), status::success); }
  }

  // A key opened for reading cannot set, one opened for setting cannot query.
  RegistryKey read_only;
  ASSERT_EQ(reg.open_key(RegistryHive::current_user, kRunKey, registry_access::read, read_only), status::success);
  EXPECT_EQ(reg.set_string_value(read_only, "Tolvex", "x"), status::access_denied);
  RegistryKey write_only;
  ASSERT_EQ(reg.open_key(RegistryHive::current_user, kRunKey, registry_access::set_value, write_only),
            status::success);
  RegistryValueInfo info;
  // No value was ever set here, so access_denied in place of file_not_found shows that the rights
  // are checked first.
  EXPECT_EQ(reg.query_value(write_only, "Tolvex", RegistryText::ansi, std::nullopt, info), status::access_denied);

  // MachineGuid is read-only and missing here.
  RegistryKey crypto;
  ASSERT_EQ(reg.open_key(RegistryHive::local_machine, kCryptographyKey, registry_access::read, crypto),
            status::success);
  EXPECT_EQ(reg.query_value(crypto, "MachineGuid", RegistryText::wide, std::nullopt, info), status::file_not_found);
  EXPECT_EQ(reg.set_string_value(crypto, "MachineGuid", "x"), status::access_denied);
  // Denied although the value does not exist, for the same reason: the rights come before the
  // lookup.
  EXPECT_EQ(reg.delete_value(crypto, "MachineGuid"), status::access_denied);
}

// Passes the two factory functions, so every TEST_P of the contract runs once for each
// implementation.
INSTANTIATE_TEST_SUITE_P(Implementations, RegistryContract, ::testing::Values(&linux_subject, &sim_subject));

// ---- Linux mapping ----

TEST(LinuxRegistry, RunValueIsTheExecLineOfTheAutostartEntry) {
  testing::TempDir dir;
  const fs::path autostart = dir.path() / "autostart";
  auto owned = linux_impl::make_registry({autostart, {}});
  Registry& reg = *owned;
  RegistryKey key;
  ASSERT_EQ(reg.open_key(RegistryHive::current_user, kRunKey, registry_access::write | registry_access::read, key),
            status::success);

  // The percent sign is doubled in the Exec line, where a single one would start a field code. The
  // X-Tolvex-Run-Value line keeps the text as it was set, so a query can return it unchanged.
  ASSERT_EQ(reg.set_string_value(key, "Tolvex", "/opt/tolvex --from-autostart 5%"), status::success);
  auto content = read_file(autostart / "Tolvex.desktop");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content,
            "[Desktop Entry]\nType=Application\nName=Tolvex\nExec=/opt/tolvex --from-autostart 5%%\n"
            "X-Tolvex-Run-Value=/opt/tolvex --from-autostart 5%\n");

  // An entry written by someone else keeps its other lines; only Exec changes.
  ASSERT_TRUE(write_file_atomic(autostart / "Other.desktop",
                                "# kept\n[Desktop Entry]\nName=Other\nExec=old\nX-Extra=1\n\n[Desktop Action a]\nExec=b\n"));
  // The value is C:\new with one backslash. Quoting the argument doubles it and the escaping of
  // the entry's strings doubles it again, so Exec holds four. The kept value gets only the string
  // escaping and holds two. The new line goes to the end of the first group, ahead of the blank
  // line, and the Exec of the second group stays.
  ASSERT_EQ(reg.set_string_value(key, "Other", "C:\\new"), status::success);
  EXPECT_EQ(read_file(autostart / "Other.desktop").value(),
            "# kept\n[Desktop Entry]\nName=Other\nExec=\"C:\\\\\\\\new\"\nX-Extra=1\nX-Tolvex-Run-Value=C:\\\\new\n\n"
            "[Desktop Action a]\nExec=b\n");
  std::vector<std::byte> buffer(64);
  RegistryValueInfo info;
  ASSERT_EQ(reg.query_value(key, "Other", RegistryText::ansi, std::span(buffer), info), status::success);
  EXPECT_EQ(as_text(buffer, info.size_bytes), std::string("C:\\new") + '\0');

  // An entry without an Exec line and names that are not file names are missing.
  ASSERT_TRUE(write_file_atomic(autostart / "NoExec.desktop", "[Desktop Entry]\nName=x\n"));
  // The second name would lead back to the existing Tolvex.desktop if it were simply joined to the
  // folder, so finding nothing proves that such names are rejected.
  for (const char* name : {"NoExec", "../autostart/Tolvex", ".", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reg.query_value(key, name, RegistryText::ansi, std::nullopt, info), status::file_not_found);
  }
  // Setting a name with a slash is a bad parameter, while querying such a name only finds nothing.
  EXPECT_EQ(reg.set_string_value(key, "a/b", "x"), status::invalid_parameter);

  // An Exec line changed by hand is read as it stands, not as the value kept beside it.
  ASSERT_TRUE(write_file_atomic(autostart / "Edited.desktop",
                                "[Desktop Entry]\nExec=/usr/bin/other 1%%\nX-Tolvex-Run-Value=/opt/tolvex\n"));
  // The kept value no longer matches the Exec line, so the Exec line wins and its "%%" is read
  // back as one percent sign.
  ASSERT_EQ(reg.query_value(key, "Edited", RegistryText::ansi, std::span(buffer), info), status::success);
  EXPECT_EQ(as_text(buffer, info.size_bytes), std::string("/usr/bin/other 1%") + '\0');

  // Deleting the value removes the whole entry file, not just its Exec line.
  ASSERT_EQ(reg.delete_value(key, "Tolvex"), status::success);
  EXPECT_FALSE(fs::exists(autostart / "Tolvex.desktop"));
}

// The arguments of an Exec line as a session's autostart reads them: string
// escapes first, then blanks between arguments, double quotes with '"', '`',
// '$' and '\\' escaped inside them, and "%%" for '%'.
std::vector<std::string> exec_arguments(std::string_view raw) {
  // First pass, undoing the string escapes. For example "C:\\\\new" with four backslashes becomes
  // "C:\\new" with two, and the second pass leaves C:\new.
  std::string line;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      line += raw[i];
      continue;
    }
    const char c = raw[++i];
    // A character without a special meaning stands for itself, which is how a doubled backslash
    // becomes a single one.
    line += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  std::vector<std::string> out;
  std::string current;
  // Kept apart from current being empty, so that a pair of quotes with nothing between them still
  // counts as an argument.
  bool in_argument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        // Only the quoting ends here, not the argument: text right after the closing quote still
        // belongs to it, so "a"b gives ab.
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() && std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
        current += line[++i];
      } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
        current += line[++i];
      } else {
        current += c;
      }
    } else if (c == ' ') {
      // A run of blanks separates only once, because in_argument is false after the first. The
      // exchange hands over the text and leaves current empty for the next argument.
      if (in_argument) out.push_back(std::exchange(current, {}));
      in_argument = false;
    } else {
      in_argument = true;
      if (c == '"') {
        quoted = true;
      } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
        current += line[++i];
      } else {
        current += c;
      }
    }
  }
  EXPECT_FALSE(quoted) << "an unterminated quote in: " << raw;
  if (in_argument) out.push_back(current);
  return out;
}

TEST(LinuxRegistry, AnyProgramPathIsOneArgumentOfTheExecLine) {
  testing::TempDir dir;
  const fs::path autostart = dir.path() / "autostart";
  auto owned = linux_impl::make_registry({autostart, {}});
  Registry& reg = *owned;
  RegistryKey key;
  ASSERT_EQ(reg.open_key(RegistryHive::current_user, kRunKey, registry_access::write | registry_access::read, key),
            status::success);
  // Characters that are special to a shell or to the Exec quoting. A path with both a quote and a
  // blank is the hard case: in the quoted form, the first inner quote followed by a blank must not
  // be taken for the end of the program.
  const std::string paths[] = {
      "/usr/bin/tolvex",        "/opt/Tolvex App/tolvex", "/tmp/a\"b/tolvex",      "/tmp/a\" b/tolvex",
      "/tmp/$HOME/tolvex",      "/tmp/`id`/tolvex",       "/tmp/back\\slash/tolvex", "/tmp/100%/tolvex",
      "/tmp/it's here/tolvex",  "/tmp/a;b|c&d/tolvex",    " /tmp/leading blank",
  };
  for (const auto& path : paths) {
    // Both forms of the value: as the autostart plugin writes it, and quoted as
    // the quoting fix leaves it.
    for (const std::string& data : {path + " --from-autostart", "\"" + path + "\" --from-autostart"}) {
      SCOPED_TRACE(data);
      ASSERT_EQ(reg.set_string_value(key, "Tolvex", data), status::success);
      auto content = read_file(autostart / "Tolvex.desktop");
      ASSERT_TRUE(content.has_value());
      // The search includes the line break before the key, so the match is six characters long.
      // The value starts at at + 6 and has end - at - 6 characters.
      const auto at = content->find("\nExec=");
      ASSERT_NE(at, std::string::npos) << *content;
      const auto end = content->find('\n', at + 1);
      // An unquoted path with blanks must still come out as one argument. Its leading blanks are
      // dropped, so " /tmp/leading blank" runs as "/tmp/leading blank", while the quoted form
      // keeps them as part of the path.
      EXPECT_EQ(exec_arguments(std::string_view(*content).substr(at + 6, end - at - 6)),
                (std::vector<std::string>{data.starts_with('"') ? path : std::string(ascii_trim_start(path, " ")),
                                          "--from-autostart"}))
          << *content;
      std::vector<std::byte> buffer(256);
      RegistryValueInfo info;
      ASSERT_EQ(reg.query_value(key, "Tolvex", RegistryText::ansi, std::span(buffer), info), status::success);
      // Reading back gives the exact text that was set, leading blanks and quotes included,
      // whatever the Exec line looks like.
      EXPECT_EQ(as_text(buffer, info.size_bytes), data + '\0');
    }
  }
}

TEST(LinuxRegistry, MachineGuidFromTheFirstMachineIdFileThatReads) {
  testing::TempDir dir;
  const fs::path etc = dir.path() / "etc-machine-id";
  const fs::path dbus = dir.path() / "dbus-machine-id";
  ASSERT_TRUE(write_file_atomic(dbus, "0123456789abcdef0123456789abcdef\n"));

  struct Case {
    const char* name;
    // Without a value the file is not created at all, which is a different case from a file
    // holding only a line break.
    std::optional<std::string> etc_content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"etc missing: dbus", std::nullopt, "0123456789abcdef0123456789abcdef"},
      {"etc empty: dbus", "\n", "0123456789abcdef0123456789abcdef"},
      {"etc first", "fedcba9876543210fedcba9876543210\n", "fedcba9876543210fedcba9876543210"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file left by the previous round. In the first round there is none, and remove
    // then returns false without an error.
    fs::remove(etc);
    if (c.etc_content) { ASSERT_TRUE(write_file_atomic(etc, *c.etc_content)); }
    // A new registry per round, so that an id read in an earlier round cannot carry over.
    auto owned = linux_impl::make_registry({dir.path(), {etc, dbus}});
    Registry& reg = *owned;
    RegistryKey key;
    ASSERT_EQ(reg.open_key(RegistryHive::local_machine, kCryptographyKey, registry_access::read, key),
              status::success);
    RegistryValueInfo info;
    // Value names match in any case, like key names.
    ASSERT_EQ(reg.query_value(key, "machineguid", RegistryText::wide, std::nullopt, info), status::success);
    EXPECT_EQ(info.type, registry_type::sz);
    // The line break of the file is not part of the value: 32 characters and the terminator take
    // 66 bytes.
    ASSERT_EQ(info.size_bytes, 2 * (c.expected->size() + 1));
    std::vector<std::byte> buffer(info.size_bytes / 2 * 2);
    ASSERT_EQ(reg.query_value(key, "MachineGuid", RegistryText::wide, std::span(buffer), info), status::success);
    std::string narrowed;
    // Takes the low byte of each pair, which is enough because the ids are plain ASCII, and stops
    // at the terminator.
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
      if (buffer[i] == std::byte{0}) break;
      narrowed += static_cast<char>(buffer[i]);
    }
    EXPECT_EQ(narrowed, *c.expected);
    EXPECT_EQ(reg.query_value(key, "Other", RegistryText::wide, std::nullopt, info), status::file_not_found);
  }
  // With no readable file there is no id at all, rather than an empty one.
  EXPECT_EQ(read_machine_id({dir.path() / "none"}), std::nullopt);
  EXPECT_EQ(default_machine_id_files(), (std::vector<fs::path>{"/etc/machine-id", "/var/lib/dbus/machine-id"}));
}

TEST(RegistryText, WideFormIsUtf16WithSurrogatesAndReplacement) {
  // The four-byte sequence is U+1F600. Less 0x10000 that leaves 0xF600, whose upper ten bits give
  // D83D and lower ten DE00, stored low byte first as 3D D8 00 DE. The lone FF is not valid UTF-8
  // and becomes U+FFFD. Two zero bytes end the text.
  auto wide = registry_detail::text_bytes(RegistryText::wide, "a\xC3\xA9\xF0\x9F\x98\x80\xFF");
  const std::vector<std::byte> expected = {std::byte{0x61}, std::byte{0},    std::byte{0xE9}, std::byte{0},
                                           std::byte{0x3D}, std::byte{0xD8}, std::byte{0x00}, std::byte{0xDE},
                                           std::byte{0xFD}, std::byte{0xFF}, std::byte{0},    std::byte{0}};
  EXPECT_EQ(wide, expected);
  // A cut sequence is replaced byte by byte, not as one part.
  const std::vector<std::byte> cut = {std::byte{0xFD}, std::byte{0xFF}, std::byte{0xFD}, std::byte{0xFF},
                                      std::byte{0x7A}, std::byte{0},    std::byte{0},    std::byte{0}};
  // E2 82 starts a three-byte sequence that the z cuts off. Each of the two bytes gives its own
  // U+FFFD, and the z is kept.
  EXPECT_EQ(registry_detail::text_bytes(RegistryText::wide, "\xE2\x82z"), cut);
}

// ---- sim extras used by the device-id and autostart code ----

TEST(SimRegistry, RawValuesAndInjectedFailures) {
  sim::SimRegistry reg;
  // Stores two wide characters with no terminator and a type other than sz, which set_string_value
  // cannot produce.
  reg.put_raw(RegistryHive::local_machine, kCryptographyKey, "MachineGuid", registry_type::expand_sz,
              {std::byte{'a'}, std::byte{0}, std::byte{'b'}, std::byte{0}});
  RegistryKey key;
  ASSERT_EQ(reg.open_key(RegistryHive::local_machine, kCryptographyKey, registry_access::read, key), status::success);
  RegistryValueInfo info;
  ASSERT_EQ(reg.query_value(key, "MachineGuid", RegistryText::wide, std::nullopt, info), status::success);
  EXPECT_EQ(info.type, registry_type::expand_sz);
  // Raw bytes are reported as they were stored, with no terminator added; the same text set as a
  // string would take 6 bytes in wide form.
  EXPECT_EQ(info.size_bytes, 4u);
  EXPECT_EQ(reg.open_key_count(), 1u);
  EXPECT_EQ(reg.close_key(key), status::success);
  EXPECT_EQ(reg.open_key_count(), 0u);

  // Puts and reads a value without opening a key, so a test can prepare or inspect the state
  // without changing the count of open keys.
  reg.put_string(RegistryHive::current_user, kRunKey, "Tolvex", "/opt/tolvex");
  EXPECT_EQ(reg.string_value(RegistryHive::current_user, kRunKey, "tolvex"), "/opt/tolvex");

  reg.fail_set_with(status::access_denied);
  // The injected set failure leaves opening alone, so the key opens and only the set reports the
  // error.
  ASSERT_EQ(reg.open_key(RegistryHive::current_user, kRunKey, registry_access::write, key), status::success);
  EXPECT_EQ(reg.set_string_value(key, "Tolvex", "x"), status::access_denied);
  reg.fail_open_with(status::access_denied);
  // The same key opened before, so the refusal comes from the injected status and not from the
  // rights asked for.
  EXPECT_EQ(reg.open_key(RegistryHive::current_user, kRunKey, registry_access::read, key), status::access_denied);
}

}  // namespace
}  // namespace tolvex::platform
