// host/headless: the window backend for machines without a display. Windows
// are inspectable state (the in-memory windows of host/in_memory_windows); each
// window's page is served over plain HTTP on 127.0.0.1 by a loopback server,
// and the page's bridge talks to the host over a WebSocket, so a headless
// browser runs the real web UI against the real native side.
//
// The server checks every request: the per-run token, the Host header
// (127.0.0.1:<port> or localhost:<port>) and the Origin (when present, and
// always for the WebSocket: the server's own origin). Anything else gets 403.
// The token is the query's `token`, or the cookie `tolvex_token_<port>` that a
// page opened with it keeps; the cookie counts only for a top-level navigation
// (Sec-Fetch-Mode "navigate" of a document: a reload or a bookmark) and for a
// request of the server's own pages (Sec-Fetch-Site "same-origin", or the
// WebSocket with its own Origin), since every page of this host sends it. No
// answer but the page a navigation opens carries the token: the transport
// script holds none, and its socket address is the server's own origin.
//
// Routes:
//   GET /<path>[?label=L]         the asset serve_app_asset answers for <path>
//                                 (with the single-page fallbacks and, for HTML,
//                                 the content security policy, whose connect-src
//                                 also names this server's ws:// origin); when
//                                 it is the index document and L a window, with
//                                 the bridge loaded first
//   GET /__tolvex__/bridge.js?label=L   the transport and the bridge script
//   GET /bridge?label=L&token=T   WebSocket upgrade: the window's bridge
//
// Bridge wire: the page sends a request's JSON as a text frame; a request
// without "payload" carries raw bytes in the binary frame that follows it.
// The host sends each message's JSON as a text frame; an answer or channel
// message without "value" is followed by a binary frame with its bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/app_host.h"
#include "host/assets.h"
#include "host/in_memory_windows.h"
#include "host/windows.h"

namespace tolvex::host {

// Receives the calls of a window's page: the window label and the request.
// Called on the server's thread.
using PageRequestHandler = std::function<void(const std::string& label, PageRequest request)>;

struct HeadlessOptions {
  // Where `publish_state` writes {"url":...,"token":...} (mode 0600); empty
  // writes nothing.
  std::filesystem::path state_file;
  // The web interface every path is answered from (serve_app_asset); the
  // default has no files, so every path answers 500.
  AssetProvider assets;
  // A script each page runs before the transport and the bridge (the development
  // tier's effective stage values); empty: none.
  std::string page_script;
};

// The headless backend and its loopback server.
//
// The state file names the one reachable instance, so only the process that
// holds the single-instance lock publishes it, and withdraws it before the
// lock is freed; a start that hands over never touches it.
//
// Threading: `create_window`, `primary_monitor` and `available_monitors` are
// called on the main thread (the WindowBackend contract); `start`, `stop` and
// the constructor/destructor on the owning thread; the accessors,
// `set_request_handler`, `publish_state` and `withdraw_state` from any thread.
// The server runs on a thread of its own; page messages are handed to it in
// call order.
//
//   HeadlessBackend backend({.state_file = folders.runtime / "headless.json"});
//   if (auto r = backend.start(); !r) return fail(r.error());
//   AppHost app({.runtime = &rt, .backend = &backend, .own_origins = {backend.origin()}, ...});
//   backend.serve(app);
//   // ... once this process is the single instance:
//   if (auto r = backend.publish_state(); !r) return fail(r.error());
class HeadlessBackend final : public WindowBackend {
 public:
  explicit HeadlessBackend(HeadlessOptions options = {});
  ~HeadlessBackend() override;
  HeadlessBackend(const HeadlessBackend&) = delete;
  HeadlessBackend& operator=(const HeadlessBackend&) = delete;

  // Listens on 127.0.0.1 (a port the system picks) and starts the server
  // thread.
  [[nodiscard]] Result<void> start();
  // Closes the server and its connections; idempotent.
  void stop();

  // After start: writes the state file with this server's address and token.
  // Errors begin "headless backend: ".
  [[nodiscard]] Result<void> publish_state();
  // Removes the state file when this backend published it; idempotent.
  void withdraw_state();

  // After start: the port, "http://127.0.0.1:<port>" and the per-run token.
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] const std::string& token() const noexcept { return token_; }
  // The page address of the window `label` (without the token).
  [[nodiscard]] std::string page_url(std::string_view label) const;

  // Where the pages' calls go.
  void set_request_handler(PageRequestHandler handler);
  // Hands the pages' calls to `app` (the window of the label, then
  // AppHost::handle_page_request), and reports each page that connects as
  // the window's page_loaded event. `app` must outlive the server.
  void serve(AppHost& app);

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config, WindowEventSink events) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;

  // Inspection: the open windows' labels (in label order) and their state.
  [[nodiscard]] std::vector<std::string> labels() const;
  [[nodiscard]] std::optional<InMemoryWindow::State> window_state(std::string_view label) const;
  // The window model of the open window `label` (null when none is open), to
  // drive the user's actions and faults; valid while the window is open.
  [[nodiscard]] InMemoryWindow* model(std::string_view label) const;

  class Server;
  class PageWindow;

 private:
  friend class PageWindow;
  void forget(const PageWindow* window);
  [[nodiscard]] bool has_window(std::string_view label) const;

  HeadlessOptions options_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::vector<Monitor>> monitors_;
  std::unique_ptr<Server> server_;

  mutable std::mutex mutex_;  // guards windows_, handler_ and published_
  bool published_ = false;
  std::vector<std::pair<std::string, PageWindow*>> windows_;  // live as long as their host Window
  std::shared_ptr<const PageRequestHandler> handler_;
  // Reports a connected page (its label) and calls the second argument once
  // that is done, from any thread; set by serve.
  using PageLoadedHook = std::function<void(const std::string&, std::function<void()>)>;
  std::shared_ptr<const PageLoadedHook> page_loaded_;
};

// True when the headless backend is to be used: TOLVEX_HOST is "headless", or
// neither DISPLAY nor WAYLAND_DISPLAY is set (empty counts as unset).
[[nodiscard]] bool headless_requested(const std::function<std::optional<std::string>(std::string_view)>& env);
// True when no display is available (DISPLAY and WAYLAND_DISPLAY unset or empty).
[[nodiscard]] bool no_display(const std::function<std::optional<std::string>(std::string_view)>& env);

}  // namespace tolvex::host
