// host/service_registry: the typed service registry. Services are created once at
// set-up, registered by their type and shared by std::shared_ptr.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

// Outside every namespace, so that the compiler spells the type in full.
template <class T>
[[nodiscard]] constexpr std::string_view tolvex_host_pretty_type_name() noexcept {
  std::string_view pretty = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  auto start = pretty.find(marker);
  if (start == std::string_view::npos) return pretty;
  start += marker.size();
  auto end = pretty.find_first_of(";]", start);
  return pretty.substr(start, end - start);
}

namespace tolvex::host {

// The readable name of a type as the compiler spells it ("tolvex::app::AuthManager").
template <class T>
[[nodiscard]] constexpr std::string_view type_name() noexcept {
  return tolvex_host_pretty_type_name<T>();
}

// Thrown by `Registry::state` for a type that was never registered. A lookup
// of an unregistered type is a programming error; this is the one exception
// that may cross a module boundary. A command task answers with its text, the
// set-up runner turns it into "Failed to setup app: ..." and exit status 101,
// and anywhere else the terminate handler writes the text to standard error
// and ends the process with 101.
class StateNotManaged : public std::logic_error {
 public:
  explicit StateNotManaged(std::string_view type)
      : std::logic_error("state() called before manage() for " + std::string(type)) {}
};

// Services by type. Registration and lookup are thread-safe; the map is locked
// only for the lookup itself, the services guard their own state.
//
//   registry.manage(std::make_shared<AuthManager>(...));   // a second manage<AuthManager> is ignored
//   auto auth = registry.state<AuthManager>();              // throws StateNotManaged when absent
//   if (auto s = registry.try_state<Statsig>()) s->...;     // null when absent
class Registry {
 public:
  // Registers `service` under T. False (and nothing changes) when a service of
  // type T is already registered or `service` is null.
  template <class T>
  bool manage(std::shared_ptr<T> service) {
    if (!service) return false;
    std::lock_guard lock(mutex_);
    return services_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(service))).second;
  }

  // The service of type T, or null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The service of type T; throws StateNotManaged when none is registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    auto service = try_state<T>();
    if (!service) throw StateNotManaged(type_name<T>());
    return service;
  }

  template <class T>
  [[nodiscard]] bool contains() const {
    return try_state<T>() != nullptr;
  }

 private:
  mutable std::mutex mutex_;  // guards services_
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

}  // namespace tolvex::host
