/*
 * Plays scripted windows and element trees to the walking accessibility reader in place of a real
 * desktop. SimAccessibility and the desktops it creates share one state under a mutex, so a
 * changed script, delay or failure also reaches readers handed out earlier. Each windows() call
 * takes the next tree of every window and keeps copies of those that match; root() then wraps a
 * copy in elements. The walk therefore needs no lock and is not disturbed by set_windows. Trees
 * can be written as JSON, where a malformed fixture throws.
 */
#include "platform/sim/accessibility.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "json/reader.h"
#include "json/value.h"
#include "platform/accessibility_walk.h"
#include "runtime/timers.h"

namespace tolvex::platform::sim {

// Held through shared_ptr by SimAccessibility and by each desktop, so a reader may outlive the
// object that made it.
struct SimAccessibility::Shared {
  mutable std::mutex mutex;  // guards every member below
  std::vector<SimAxWindow> windows;
  // Index of the tree the next read takes; as long as `windows`, and equal to the number of trees
  // once all have been played.
  std::vector<std::size_t> next_tree;  // per window
  std::vector<std::string> failures;
  std::chrono::nanoseconds delay{0};
  bool available = true;
  std::size_t reads = 0;
};

namespace {

// Throws instead of returning an error; being noreturn, it lets the callers use a pointer right
// after checking it.
[[noreturn]] void fixture_error(const std::string& path, const std::string& what) {
  throw std::invalid_argument("accessibility fixture: " + path + ": " + what);
}

std::optional<std::string> text_member(const json::Object& object, std::string_view key, const std::string& path) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) fixture_error(path, "\"" + std::string(key) + "\" is not a string");
  return *value->as_string();
}

// Builds a node and, by recursion, its children. `path` gains the child's index at each level, so
// an error names the element: the root's second child is "//1".
AxNode node_from_json(const json::Value& value, const std::string& path) {
  const json::Object* object = value.as_object();
  if (object == nullptr) fixture_error(path, "an element is not an object");
  static constexpr std::string_view kKnown[] = {"role", "role_description", "name", "url", "id", "subrole",
                                                "class", "rect", "geometry_ready", "children"};
  for (const auto& [key, member] : *object) {
    // A misspelled member would otherwise leave its field unset without notice.
    if (std::ranges::find(kKnown, key) == std::end(kKnown)) fixture_error(path, "unknown member \"" + key + "\"");
  }
  AxNode node;
  node.role = text_member(*object, "role", path);
  node.role_description = text_member(*object, "role_description", path);
  node.name = text_member(*object, "name", path);
  // Text that does not look like a URL is dropped without an error, leaving the node without one.
  if (auto url = text_member(*object, "url", path); url && is_url_like(*url)) node.url = std::move(url);
  node.automation_id = text_member(*object, "id", path);
  node.subrole = text_member(*object, "subrole", path);
  if (auto classes = text_member(*object, "class", path)) node.classes = split_classes(*classes);
  if (const json::Value* rect = object->find("rect")) {
    const json::Array* parts = rect->as_array();
    if (parts == nullptr || parts->size() != 4) fixture_error(path, "\"rect\" is not [x, y, width, height]");
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
      auto d = (*parts)[i].as_double();
      if (!d) fixture_error(path, "\"rect\" holds a value that is not a number");
      v[i] = *d;
    }
    node.rect = AxRect{v[0], v[1], v[2], v[3]};
  }
  if (const json::Value* ready = object->find("geometry_ready")) {
    if (!ready->is_bool()) fixture_error(path, "\"geometry_ready\" is not a boolean");
    node.geometry_ready = *ready->as_bool();
  }
  if (const json::Value* children = object->find("children")) {
    const json::Array* list = children->as_array();
    if (list == nullptr) fixture_error(path, "\"children\" is not an array");
    node.children.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      node.children.push_back(node_from_json((*list)[i], path + "/" + std::to_string(i)));
    }
  }
  return node;
}

// A view of one node in an immutable tree. The shared pointer keeps the whole tree alive, so the
// raw node pointer stays valid even after the desktop has moved on to another read.
class SimElement final : public AxElement {
 public:
  explicit SimElement(std::shared_ptr<const AxNode> tree, const AxNode* node) : tree_(std::move(tree)), node_(node) {}
  AxNode shallow() override {
    // Copied field by field to leave the children out; they are reached through child(). A field
    // added to AxNode must be added here as well to be seen by the reader.
    AxNode copy;
    copy.rect = node_->rect;
    copy.classes = node_->classes;
    copy.role = node_->role;
    copy.role_description = node_->role_description;
    copy.name = node_->name;
    copy.url = node_->url;
    copy.automation_id = node_->automation_id;
    copy.subrole = node_->subrole;
    copy.geometry_ready = node_->geometry_ready;
    return copy;
  }
  std::optional<std::string> url_like_value() override { return node_->url; }
  std::unique_ptr<AxElement> child(std::size_t index) override {
    if (index >= node_->children.size()) return nullptr;
    return std::make_unique<SimElement>(tree_, &node_->children[index]);
  }

 private:
  std::shared_ptr<const AxNode> tree_;
  const AxNode* node_;
};

class SimDesktop final : public AxDesktop {
 public:
  SimDesktop(std::shared_ptr<SimAccessibility::Shared> shared, ImageMatch match)
      : shared_(std::move(shared)), match_(std::move(match)) {}

  bool available() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->available;
  }

  Result<std::vector<AxFoundWindow>> windows(const WindowTarget& target) override {
    std::chrono::nanoseconds delay;
    {
      std::lock_guard lock(shared_->mutex);
      // Copied out so that the sleep below runs without the mutex and the setters are not held up
      // by it.
      delay = shared_->delay;
    }
    if (delay.count() > 0) runtime::thread_sleep(delay);
    std::lock_guard lock(shared_->mutex);
    // Counted before the failure check, so failed reads are included.
    ++shared_->reads;
    // Ids from the previous read end here, even when this read fails.
    current_.clear();
    if (!shared_->failures.empty()) {
      auto error = std::move(shared_->failures.front());
      // One queued failure is used up per read, oldest first, and the trees do not advance.
      shared_->failures.erase(shared_->failures.begin());
      return fail(std::move(error));
    }
    std::vector<AxFoundWindow> found;
    for (std::size_t i = 0; i < shared_->windows.size(); ++i) {
      const auto& window = shared_->windows[i];
      if (window.trees.empty()) continue;
      std::size_t& next = shared_->next_tree[i];
      // The last tree repeats once the script is played out: with two trees, successive reads take
      // 0, 1, 1.
      const auto& tree = window.trees[std::min(next, window.trees.size() - 1)];
      // Advances before the filters below, so a read uses up a tree even when the window is hidden
      // or does not match the target.
      if (next < window.trees.size()) ++next;
      // An empty entry in the script makes the window absent for that one read.
      if (!window.visible || !tree || !match_(window.executable, target.executables)) continue;
      // The id is the index its tree gets in current_ on the next line, so the two pushes must
      // stay in this order.
      found.push_back({window.title, window.area, current_.size()});
      current_.push_back(std::make_shared<const AxNode>(*tree));
    }
    return found;
  }

  Result<std::unique_ptr<AxElement>> root(const AxFoundWindow& window) override {
    // Ids count only the windows found by the latest read; no lock is needed, as current_ belongs
    // to this desktop alone.
    if (window.id >= current_.size()) return fail("no such window");
    const auto& tree = current_[window.id];
    return std::unique_ptr<AxElement>(std::make_unique<SimElement>(tree, tree.get()));
  }

 private:
  std::shared_ptr<SimAccessibility::Shared> shared_;
  ImageMatch match_;
  std::vector<std::shared_ptr<const AxNode>> current_;  // this read's trees, by found id
};

}  // namespace

AxNode parse_sim_tree(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::invalid_argument("accessibility fixture: not JSON: " + value.error().message());
  return node_from_json(*value, "/");
}

SimAccessibility::SimAccessibility(std::vector<SimAxWindow> windows) : shared_(std::make_shared<Shared>()) {
  set_windows(std::move(windows));
}

std::unique_ptr<AccessibilityReader> SimAccessibility::reader(WindowTarget target, ImageMatch match) {
  // Each reader gets a desktop of its own but shares the tree positions, so two readers advance
  // the same script.
  return make_walking_reader(std::make_unique<SimDesktop>(shared_, std::move(match)), std::move(target));
}

void SimAccessibility::set_windows(std::vector<SimAxWindow> windows) {
  std::lock_guard lock(shared_->mutex);
  // Restarts every window at its first tree; the size is taken before `windows` is moved from.
  shared_->next_tree.assign(windows.size(), 0);
  shared_->windows = std::move(windows);
}

void SimAccessibility::fail_next(std::string error, std::size_t count) {
  std::lock_guard lock(shared_->mutex);
  // Adds to failures still waiting: a count of 2 makes two more reads fail with this text.
  for (std::size_t i = 0; i < count; ++i) shared_->failures.push_back(error);
}

void SimAccessibility::set_delay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(shared_->mutex);
  shared_->delay = delay;
}

void SimAccessibility::set_available(bool available) {
  std::lock_guard lock(shared_->mutex);
  shared_->available = available;
}

std::size_t SimAccessibility::reads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->reads;
}

}  // namespace tolvex::platform::sim
