/*
 * Makes the program the handler for links of a URL scheme by writing two files into the
 * applications folder. register_scheme() checks and lower-cases the scheme, writes a desktop entry
 * that starts the executable with the link, and then names that entry as the default in
 * mimeapps.list. An error ends the call at that step, with the scheme added as context.
 */
#include "platform/linux/url_scheme.h"

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/files.h"
#include "platform/linux/desktop_entry.h"

namespace tolvex::platform::linux_impl {
namespace {

class LinuxUrlScheme final : public UrlScheme {
 public:
  LinuxUrlScheme(std::filesystem::path applications_folder, std::filesystem::path executable);

  [[nodiscard]] Result<void> register_scheme(std::string_view scheme) override;

 private:
  std::filesystem::path applications_;
  std::filesystem::path executable_;
};

}  // namespace

// Lower-casing here too gives "Foo" and "foo" the same id, and so the same file.
std::string url_scheme_desktop_id(std::string_view scheme) {
  return fmt::format("com.tolvex.desktop-{}.desktop", ascii_lower(scheme));
}

LinuxUrlScheme::LinuxUrlScheme(std::filesystem::path applications_folder, std::filesystem::path executable)
    : applications_(std::move(applications_folder)), executable_(std::move(executable)) {}

Result<void> LinuxUrlScheme::register_scheme(std::string_view scheme_text) {
  // Checked before anything is written, because the scheme becomes part of a file name and of
  // lines in both files.
  if (!is_valid_url_scheme(scheme_text)) return fail(fmt::format("invalid URL scheme: {}", scheme_text));
  const std::string scheme = ascii_lower(scheme_text);
  const std::string id = url_scheme_desktop_id(scheme);
  const std::string context = fmt::format("failed to register URL scheme {}", scheme);

  std::error_code ec;
  std::filesystem::create_directories(applications_, ec);
  if (ec) return fail(Error(fmt::format("{}: {}", applications_.native(), ec.message())).with_context(context));

  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=Tolvex\n";
  // Two layers: the path is quoted as an Exec argument, then the whole value is escaped as a
  // desktop-entry string. A reader undoes them in reverse. "%u" stays outside the quotes so that
  // it is replaced by the link.
  entry += "Exec=" + escape_value(quote_exec_argument(executable_.native()) + " %u") + "\n";
  entry += "Terminal=false\n";
  entry += "NoDisplay=true\n";
  entry += "MimeType=x-scheme-handler/" + scheme + ";\n";
  // Written before the list, so a failure here does not leave a default that points to a missing
  // entry.
  if (auto r = write_file_atomic(applications_ / id, entry); !r) return fail(r.error().with_context(context));

  const auto list_path = applications_ / "mimeapps.list";
  std::string list;
  if (std::filesystem::exists(list_path, ec)) {
    auto existing = read_file(list_path);
    // A list that exists but cannot be read stops the registration; going on with an empty text
    // would wipe the user's other defaults. Only a missing file starts empty.
    if (!existing) return fail(existing.error().with_context(context));
    list = std::move(*existing);
  }
  list = set_key(list, "Default Applications", "x-scheme-handler/" + scheme, id + ";");
  if (auto r = write_file_atomic(list_path, list); !r) return fail(r.error().with_context(context));
  return {};
}

// Stores the two paths; nothing is written before register_scheme().
std::unique_ptr<UrlScheme> make_url_scheme(std::filesystem::path applications_folder, std::filesystem::path executable) {
  return std::make_unique<LinuxUrlScheme>(std::move(applications_folder), std::move(executable));
}

}  // namespace tolvex::platform::linux_impl
