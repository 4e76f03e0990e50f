// host/events: named events between the native side and the pages. Native
// listeners run on the runtime, each on its own strand; page listeners are
// registered through the wire commands "plugin:event|listen" / "unlisten" /
// "emit" and receive their events through their web view.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/invoke.h"
#include "json/value.h"

namespace tolvex::host {

class WebView;

// An event name is non-empty and uses only ASCII letters, digits, "-", "/",
// ":" and "_".
[[nodiscard]] bool is_valid_event_name(std::string_view name) noexcept;
// Fails with "invalid event name".
[[nodiscard]] Result<void> check_event_name(std::string_view name);

// Which events a page listener receives besides app-wide ones.
struct EventTarget {
  enum class Kind : std::uint8_t { any, any_label, window };
  Kind kind = Kind::any;
  std::string label;  // any_label and window
  friend bool operator==(const EventTarget&, const EventTarget&) = default;
};

// What a native listener receives.
struct Event {
  std::string name;
  std::uint32_t id = 0;  // the listener's id
  std::string payload;   // compact JSON text
};

// The event hub. `emit` reaches every native and page listener; `emit_to`
// reaches every native listener and the page listeners of window `label`
// (listeners with target "Any" in that window, and listeners whose target
// "AnyLabel" or "Window" names `label`).
//
// Threading: every method may be called from any thread. A native listener
// never runs on the emitter's thread: its handler is posted to its own strand
// on the runtime, so it sees its events one at a time in emission order.
// Page messages are handed to the web views in emission order.
//
//   auto id = events.listen("auth-state-changed", [](const Event& e) { ... });
//   (void)events.emit("recording-state-changed", json::Value("Idle"));
//   events.unlisten(*id);
class Events {
 public:
  using Handler = std::function<void(const Event&)>;

  explicit Events(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Registers a native listener; fails with "invalid event name".
  [[nodiscard]] Result<std::uint32_t> listen(std::string_view event, Handler handler);
  // Like listen, for one event: the listener is removed before its handler runs.
  [[nodiscard]] Result<std::uint32_t> once(std::string_view event, Handler handler);
  void unlisten(std::uint32_t id);

  [[nodiscard]] Result<void> emit(std::string_view event, const json::Value& payload);
  [[nodiscard]] Result<void> emit_to(std::string_view label, std::string_view event, const json::Value& payload);
  // The same with the payload already written as compact JSON text.
  [[nodiscard]] Result<void> emit_text(std::string_view event, std::string payload);
  [[nodiscard]] Result<void> emit_to_text(std::string_view label, std::string_view event, std::string payload);

  // Page listeners (the wire commands). `handler` is the page's callback id.
  [[nodiscard]] Result<std::uint32_t> listen_page(const std::shared_ptr<WebView>& webview, std::string_view event,
                                                  EventTarget target, std::uint64_t handler);
  [[nodiscard]] Result<void> unlisten_page(const WebView& webview, std::string_view event, std::uint32_t id);
  // Drops every page listener of a closed web view.
  void forget_webview(const WebView& webview);

  // The handler of the "event" module's wire commands: "listen" (`event`,
  // `target`, `handler`), "unlisten" (`event`, `eventId`), "emit" (`event`,
  // `payload`), "emit_to" (`target`, `event`, `payload`).
  // `emittable`, when given, lists the events a page may emit or emit_to;
  // any other name is refused with "event <name> may not be emitted by a page".
  bool handle_wire(Invocation& invocation, const std::vector<std::string>* emittable = nullptr);

 private:
  struct Native {
    std::uint32_t id;
    std::string event;
    std::shared_ptr<Handler> handler;
    boost::asio::strand<boost::asio::any_io_executor> strand;
    bool once;
  };
  struct Page {
    std::uint32_t id;
    std::string event;
    EventTarget target;
    std::uint64_t handler;
    std::weak_ptr<WebView> webview;
    std::string window_label;
  };

  [[nodiscard]] Result<std::uint32_t> add_native(std::string_view event, Handler handler, bool once);
  void dispatch(std::string_view event, const std::optional<std::string>& label, const std::string& payload);

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;  // guards next_id_, natives_ and pages_; held while an emission is handed out
  std::uint32_t next_id_ = 1;
  std::vector<Native> natives_;
  std::vector<Page> pages_;
};

}  // namespace tolvex::host
