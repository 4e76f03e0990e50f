/*
 * Holds a single simulated tray icon as plain data that callers can read back. The tray and the
 * icon handles it gives out share one mutex-guarded block; `build` validates its options, replaces
 * the icon and both hooks there and returns a handle carrying a new generation number. A handle
 * changes or clears the block only while its number is still the newest. `click` and `point` go
 * the other way, from simulated user to application hook.
 */
#include "host/in_memory_tray.h"

#include <algorithm>

namespace tolvex::host {

// ---- TrayMenu / pictures ---------------------------------------------------------

Result<void> TrayMenu::add_item(std::string id, std::string label, bool enabled) {
  if (id.empty()) return fail("tray menu item id is empty");
  // Ids stay unique within a menu, so a lookup by id has one possible answer.
  if (item(id) != nullptr) return fail("duplicate tray menu item id `" + id + "`");
  entries_.emplace_back(TrayMenuItem{.id = std::move(id), .label = std::move(label), .enabled = enabled});
  return {};
}

const TrayMenuItem* TrayMenu::item(std::string_view id) const {
  for (const auto& entry : entries_) {
    // Entries that hold something other than an item are skipped.
    if (const auto* i = std::get_if<TrayMenuItem>(&entry); i != nullptr && i->id == id) return i;
  }
  return nullptr;
}

Result<void> check_picture(const TrayPicture& picture) {
  // Four bytes per pixel: 16 x 16 needs 1024. The width is widened first so that the product is
  // computed in 64 bits.
  const std::uint64_t needed = std::uint64_t{picture.width} * picture.height * 4;
  // Zero sides need their own test, since an empty buffer would match the 0 bytes computed for
  // them.
  if (picture.width == 0 || picture.height == 0 || picture.rgba.size() != needed) {
    return fail("tray picture of " + std::to_string(picture.width) + " x " + std::to_string(picture.height) +
                " needs " + std::to_string(needed) + " bytes, got " + std::to_string(picture.rgba.size()));
  }
  return {};
}

// ---- InMemoryTray ------------------------------------------------------------------

struct InMemoryTray::Shared {
  std::mutex mutex;  // guards everything below
  std::optional<IconState> current;
  std::uint64_t generation = 0;  // of `current`; bumped by every build
  std::size_t builds = 0;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayPointerEvent&)> on_pointer;
};

std::shared_ptr<InMemoryTray::Shared> InMemoryTray::make_shared() { return std::make_shared<Shared>(); }

namespace {

class InMemoryTrayIcon final : public TrayIcon {
 public:
  InMemoryTrayIcon(std::shared_ptr<InMemoryTray::Shared> shared, std::uint64_t generation, const FailureSwitch& failure)
      : shared_(std::move(shared)), generation_(generation), failure_(failure) {}
  // After builds 1 and 2, destroying the first handle finds generation 2 and leaves the second
  // icon alone. Only the newest handle clears the icon and hooks.
  ~InMemoryTrayIcon() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_) return;
    shared_->current.reset();
    shared_->on_menu = nullptr;
    shared_->on_pointer = nullptr;
  }

  Result<void> set_menu(TrayMenu menu) override {
    if (auto failed = failure_.failure()) return fail(*failed);
    std::lock_guard lock(shared_->mutex);
    // A handle whose icon was replaced by a later build gets this failure instead of changing the
    // new icon.
    if (shared_->generation != generation_ || !shared_->current) return fail("tray icon is gone");
    shared_->current->menu = std::move(menu);
    ++shared_->current->menu_sets;
    return {};
  }
  Result<void> set_picture(TrayPicture picture) override {
    if (auto failed = failure_.failure()) return fail(*failed);
    // Checked before anything is stored, so a refused picture leaves the shown one and its counter
    // as they were.
    if (auto ok = check_picture(picture); !ok) return ok;
    std::lock_guard lock(shared_->mutex);
    if (shared_->generation != generation_ || !shared_->current) return fail("tray icon is gone");
    shared_->current->picture = std::move(picture);
    ++shared_->current->picture_sets;
    return {};
  }

 private:
  std::shared_ptr<InMemoryTray::Shared> shared_;
  const std::uint64_t generation_;
  const FailureSwitch& failure_;  // the tray's; the tray outlives its icons
};

}  // namespace

// All checks come before the first change, so a failed build leaves the previous icon, its hooks
// and the build count untouched.
Result<std::unique_ptr<TrayIcon>> InMemoryTray::build(TrayIconOptions options) {
  if (auto failed = failure_.failure()) return std::unexpected(*failed);
  if (options.id.empty()) return fail("tray icon id is empty");
  if (auto ok = check_picture(options.picture); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(shared_->mutex);
  // The whole state is replaced, which also restarts `menu_sets` and `picture_sets` at 0.
  shared_->current = IconState{.id = std::move(options.id),
                               .tooltip = std::move(options.tooltip),
                               .picture = std::move(options.picture),
                               .menu = std::move(options.menu),
                               .menu_on_left_click = options.menu_on_left_click};
  shared_->on_menu = std::move(options.on_menu);
  shared_->on_pointer = std::move(options.on_pointer);
  ++shared_->builds;
  const std::uint64_t generation = ++shared_->generation;
  return std::unique_ptr<TrayIcon>(std::make_unique<InMemoryTrayIcon>(shared_, generation, failure_));
}

std::optional<InMemoryTray::IconState> InMemoryTray::icon() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->current;
}

std::size_t InMemoryTray::builds() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->builds;
}

Result<void> InMemoryTray::click(std::string_view item_id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->current) return fail("no tray icon");
    // Points into the current icon's menu, so it is used only while the lock is held.
    const TrayMenuItem* item = shared_->current->menu.item(item_id);
    if (item == nullptr) return fail("no tray menu item `" + std::string(item_id) + "`");
    if (!item->enabled) return fail("tray menu item `" + std::string(item_id) + "` is disabled");
    // A copy, so the running function stays alive even if a rebuild replaces the stored one.
    hook = shared_->on_menu;
  }
  // Called without the lock: the hook may rebuild the icon.
  if (hook) hook(std::string(item_id));
  return {};
}

Result<void> InMemoryTray::point(TrayPointerEvent event) {
  std::function<void(const TrayPointerEvent&)> hook;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->current) return fail("no tray icon");
    hook = shared_->on_pointer;
  }
  // An icon without a pointer hook still counts as a successful action.
  if (hook) hook(event);
  return {};
}

}  // namespace tolvex::host
