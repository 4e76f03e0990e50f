// host/deep_link: links of the program's own URL schemes that reach it as
// command-line arguments, delivered as the app-wide "deep-link://new-url"
// event, and the registration of those schemes with the system.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/url_scheme.h"

namespace tolvex::host {

class AppHost;
struct Plugin;

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Emits an app-wide event with a compact JSON payload text.
using EmitText = std::function<void(std::string_view event, std::string payload)>;

// True when `argument` is a URL whose scheme (case-insensitive) is one of `schemes`.
[[nodiscard]] bool is_deep_link(std::string_view argument, std::span<const std::string> schemes);

// The deep-link facility. Emissions are held until `setup_finished`: the
// first instance's own links, then links handed over by later starts, each
// set as one "deep-link://new-url" event whose payload is the JSON array of
// the set's links in argument order. After set-up, handed-over links are
// emitted at once. Arguments without a link emit nothing.
//
// Threading: every method may be called from any thread; emissions happen in
// call order, on the calling thread, outside the facility's lock.
//
//   auto links = std::make_shared<host::DeepLink>(host::DeepLink::Config{{"tolvex"}}, url_scheme, emit);
//   links->set_launch_arguments(args);              // before the app runs
//   app.plugins().add(host::deep_link_plugin(links));  // emits them once set-up has returned
class DeepLink {
 public:
  struct Config {
    std::vector<std::string> schemes;  // accepted schemes, e.g. "tolvex", "tolvex-staging"
  };

  DeepLink(Config config, std::shared_ptr<platform::UrlScheme> url_scheme, EmitText emit);

  // The accepted schemes, in configuration order.
  [[nodiscard]] const std::vector<std::string>& schemes() const noexcept { return config_.schemes; }
  // Registers the program as the system's handler of `scheme`.
  [[nodiscard]] Result<void> register_scheme(std::string_view scheme);

  // The links among the arguments, in order.
  [[nodiscard]] std::vector<std::string> links_in(std::span<const std::string> args) const;

  // The first instance's own arguments.
  void set_launch_arguments(std::span<const std::string> args);
  // The arguments of a later start.
  void handle_arguments(std::span<const std::string> args);
  // Called once the set-up hook has returned; emits what was held. Idempotent.
  void setup_finished();

 private:
  void deliver(std::vector<std::string> links);

  Config config_;
  std::shared_ptr<platform::UrlScheme> url_scheme_;
  EmitText emit_;
  std::mutex emit_mutex_;  // serialises emissions so that they keep call order
  std::mutex mutex_;       // guards ready_ and held_
  bool ready_ = false;
  std::vector<std::vector<std::string>> held_;
};

// An EmitText over the host's events (a failed emission is logged).
[[nodiscard]] EmitText emit_through(AppHost& app);

// The host plugin "deep-link": registers `links` as a service and, from its
// set-up hook, queues `setup_finished` on the main thread, which runs it only
// after every set-up hook has returned.
[[nodiscard]] Plugin deep_link_plugin(std::shared_ptr<DeepLink> links);

}  // namespace tolvex::host
