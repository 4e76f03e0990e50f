/*
 * Presents two registry keys on top of files: the values of the Run key are autostart entries, and
 * the machine key answers from the machine-id files. Opening a key gives a numbered handle that
 * carries its access rights; later calls look the handle up, check the rights and then work on the
 * files. One mutex guards the handle table and the changes to entries. The lookup takes that mutex
 * itself, so a method must finish it before locking, or it would deadlock.
 */
#include "platform/linux/registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/linux/desktop_entry.h"
#include "platform/machine_id.h"

namespace tolvex::platform::linux_impl {
namespace {

namespace fs = std::filesystem;
namespace status = registry_status;
using registry_detail::MappedKey;

constexpr std::string_view kGroup = "Desktop Entry";
// The Run value as it was set, beside the Exec line made from it, so that it
// reads back unchanged.
constexpr std::string_view kRunValueKey = "X-Tolvex-Run-Value";

// The name becomes part of a file path. A '/' could lead out of the autostart folder, and a zero
// byte would cut the path short in the system call.
bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The Run value's data as the program and its arguments: a leading '"' quotes
// the program (up to the '"' that ends the data or comes before " --"),
// otherwise the program runs up to " --"; the arguments follow, separated by
// blanks.
std::vector<std::string> data_arguments(std::string_view data) {
  std::vector<std::string> out;
  data = ascii_trim_start(data, " ");
  std::string_view rest;
  if (data.starts_with('"')) {
    auto close = data.find("\" --", 1);
    // Without a '"' before " --", a final '"' closes the program; failing that, it runs to the
    // end. The size check keeps a lone '"' from being taken as both the opening and the closing
    // one.
    if (close == std::string_view::npos) close = data.size() > 1 && data.ends_with('"') ? data.size() - 1 : data.size();
    out.emplace_back(data.substr(1, close - 1));
    rest = close < data.size() ? data.substr(close + 1) : std::string_view();
  } else {
    // /opt/My App/app --quiet splits before --quiet, while /opt/app file.txt has no " --" and
    // stays one program name.
    auto split = data.find(" --");
    out.emplace_back(ascii_trim_end(data.substr(0, split), " "));
    rest = split == std::string_view::npos ? std::string_view() : data.substr(split);
  }
  // Quotes have no meaning here: --dir "a b" gives three arguments. Runs of blanks give no empty
  // ones.
  while (!rest.empty()) {
    rest = ascii_trim_start(rest, " ");
    auto blank = rest.find(' ');
    if (!rest.empty()) out.emplace_back(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
  }
  return out;
}

// The Exec line of the data: each argument quoted as the desktop-entry rules
// ask (so a path holding '"', '$', '`', '\\' or '%' stays one argument), then
// string-escaped.
std::string data_to_exec(std::string_view data) {
  std::string exec;
  for (const auto& argument : data_arguments(data)) {
    if (!exec.empty()) exec += ' ';
    exec += quote_exec_argument(argument);
  }
  return escape_value(exec);
}

// The data of an Exec line that another program (or an older version) wrote:
// the line as it stands, '%%' read as '%'.
std::string exec_to_data(std::string_view exec) {
  std::string out;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    out += exec[i];
    // Skips the second half of the pair, so "100%%" becomes "100%", while a field code such as
    // "%u" is left alone.
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
  }
  return out;
}

class LinuxRegistry final : public Registry {
 public:
  explicit LinuxRegistry(LinuxRegistryPaths paths);

  [[nodiscard]] RegistryStatus open_key(RegistryHive hive, std::string_view subkey, std::uint32_t access,
                                        RegistryKey& key) override;
  [[nodiscard]] RegistryStatus query_value(RegistryKey key, std::string_view name, RegistryText form,
                                           std::optional<std::span<std::byte>> buffer,
                                           RegistryValueInfo& info) override;
  [[nodiscard]] RegistryStatus set_string_value(RegistryKey key, std::string_view name,
                                                std::string_view text) override;
  [[nodiscard]] RegistryStatus delete_value(RegistryKey key, std::string_view name) override;
  RegistryStatus close_key(RegistryKey key) override;

 private:
  struct OpenKey {
    registry_detail::MappedKey mapped;
    // The rights asked for at opening, checked again by each call that reads or changes a value.
    std::uint32_t access;
  };
  [[nodiscard]] std::optional<OpenKey> find(RegistryKey key) const;
  [[nodiscard]] std::filesystem::path entry_path(std::string_view name) const;

  LinuxRegistryPaths paths_;
  mutable std::mutex mutex_;  // the handle table, and read-modify-write of entries
  std::map<std::uint64_t, OpenKey> open_;
  // Counts up and is not reused, so a closed handle stays invalid. No key gets the number 0.
  std::uint64_t next_id_ = 1;
};

}  // namespace

LinuxRegistry::LinuxRegistry(LinuxRegistryPaths paths) : paths_(std::move(paths)) {}

// Returns a copy, so the caller can go on without the lock even if another thread closes the key
// meanwhile.
std::optional<LinuxRegistry::OpenKey> LinuxRegistry::find(RegistryKey key) const {
  std::lock_guard lock(mutex_);
  auto found = open_.find(key.id);
  if (found == open_.end()) return std::nullopt;
  return found->second;
}

fs::path LinuxRegistry::entry_path(std::string_view name) const {
  // The suffix is appended as text, so "app.v2" becomes "app.v2.desktop" and keeps its own dot.
  return paths_.autostart_folder / (std::string(name) + ".desktop");
}

RegistryStatus LinuxRegistry::open_key(RegistryHive hive, std::string_view subkey, std::uint32_t access,
                                       RegistryKey& key) {
  auto mapped = registry_detail::mapped_key(hive, subkey);
  if (!mapped) return status::file_not_found;
  // Write access is refused at opening, before a handle is given out.
  if (*mapped == MappedKey::cryptography && (access & registry_access::set_value) != 0) return status::access_denied;
  std::lock_guard lock(mutex_);
  key.id = next_id_++;
  open_.emplace(key.id, OpenKey{*mapped, access});
  return status::success;
}

RegistryStatus LinuxRegistry::query_value(RegistryKey key, std::string_view name, RegistryText form,
                                          std::optional<std::span<std::byte>> buffer, RegistryValueInfo& info) {
  auto open = find(key);
  if (!open) return status::invalid_handle;
  if ((open->access & registry_access::query_value) == 0) return status::access_denied;

  std::string text;
  if (open->mapped == MappedKey::cryptography) {
    // This name is matched without regard to ASCII case, whereas Run names are used as file names
    // exactly as given.
    if (!ascii_iequals(name, registry_detail::kMachineGuid)) return status::file_not_found;
    auto id = read_machine_id(paths_.machine_id_files);
    if (!id) return status::file_not_found;
    text = std::move(*id);
  } else {
    if (!is_entry_name(name)) return status::file_not_found;
    auto path = entry_path(name);
    std::error_code ec;
    if (!fs::exists(path, ec)) return status::file_not_found;
    auto content = read_file(path);
    if (!content) return status::access_denied;
    auto exec = find_key(*content, kGroup, "Exec");
    if (!exec) return status::file_not_found;
    auto value = find_key(*content, kGroup, kRunValueKey);
    // The kept value counts only while the Exec line is still the one it would produce, compared
    // in escaped form. If another program has changed Exec, the kept value is stale, and the
    // answer comes from Exec itself.
    text = value && escape_value(*exec) == data_to_exec(*value) ? std::move(*value) : exec_to_data(*exec);
  }
  auto bytes = registry_detail::text_bytes(form, text);
  return registry_detail::copy_out(registry_type::sz, bytes, buffer, info);
}

RegistryStatus LinuxRegistry::set_string_value(RegistryKey key, std::string_view name, std::string_view text) {
  auto open = find(key);
  if (!open) return status::invalid_handle;
  if (open->mapped == MappedKey::cryptography || (open->access & registry_access::set_value) == 0) {
    return status::access_denied;
  }
  // A bad name is the caller's mistake here; for a query or a deletion it simply names nothing
  // that exists.
  if (!is_entry_name(name) || text.find('\0') != std::string_view::npos) return status::invalid_parameter;

  // Held from the read to the write, so that two setters can't each start from the same content
  // and lose one change.
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::create_directories(paths_.autostart_folder, ec);
  if (ec) return status::access_denied;
  auto path = entry_path(name);
  std::string content;
  // An existing entry is edited in place of being rebuilt, which keeps its other keys. A new one
  // gets the minimum header first.
  if (fs::exists(path, ec)) {
    auto existing = read_file(path);
    if (!existing) return status::access_denied;
    content = std::move(*existing);
  } else {
    content = "[Desktop Entry]\nType=Application\nName=" + escape_value(name) + "\n";
  }
  content = set_key(content, kGroup, "Exec", data_to_exec(text));
  // Only string-escaped, without argument quoting, because it must read back as the exact text
  // that was set.
  content = set_key(content, kGroup, kRunValueKey, escape_value(text));
  if (!write_file_atomic(path, content)) return status::access_denied;
  return status::success;
}

RegistryStatus LinuxRegistry::delete_value(RegistryKey key, std::string_view name) {
  auto open = find(key);
  if (!open) return status::invalid_handle;
  if (open->mapped == MappedKey::cryptography || (open->access & registry_access::set_value) == 0) {
    return status::access_denied;
  }
  if (!is_entry_name(name)) return status::file_not_found;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // remove returns false both for a missing file and for a failure; only the error code tells them
  // apart.
  if (!fs::remove(entry_path(name), ec)) return ec ? status::access_denied : status::file_not_found;
  return status::success;
}

RegistryStatus LinuxRegistry::close_key(RegistryKey key) {
  std::lock_guard lock(mutex_);
  // Closing the same handle twice finds nothing to erase the second time and answers
  // invalid_handle.
  return open_.erase(key.id) == 1 ? status::success : status::invalid_handle;
}

std::unique_ptr<Registry> make_registry(LinuxRegistryPaths paths) { return std::make_unique<LinuxRegistry>(std::move(paths)); }

}  // namespace tolvex::platform::linux_impl
