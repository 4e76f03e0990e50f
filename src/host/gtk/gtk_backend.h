// host/gtk: the windowed backend. Windows are toolkit windows, each holding
// a web view that loads the app's own URL scheme (answered by
// serve_app_asset), runs the bridge script at document start, and talks to
// the host through a script-message handler (requests) and script
// evaluation (answers, events, channel messages; raw bytes as typed arrays).
// The toolkit's main loop runs the host's main thread. The tray shows a
// StatusNotifierItem with a dbusmenu menu.
//
// Only this folder's .cpp files see toolkit types.
//
//   auto gtk = host::make_gtk_backend({.assets = assets, .runtime_dir = folders.runtime});
//   if (!gtk) return fail(gtk.error());
//   AppHost app({.runtime = &rt, .backend = gtk->get(), .event_loop = &(*gtk)->event_loop(),
//                .own_origins = {std::string(host::kAppOrigin)}});
//   (*gtk)->serve(app);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/app_host.h"
#include "host/assets.h"
#include "host/tray.h"
#include "host/windows.h"
#include "platform/dialogs.h"
#include "platform/global_shortcuts.h"

namespace tolvex::host {

// The origin of the app's own pages in the windowed backend.
inline constexpr std::string_view kAppOrigin = "tolvex://localhost";

struct GtkBackendOptions {
  // Every page of the app scheme is answered from these.
  AssetProvider assets;
  // The policy of HTML answers.
  std::string content_security_policy = std::string(kContentSecurityPolicy);
  // Where the tray writes its pictures (PNG files, once each).
  std::filesystem::path runtime_dir;
  // A script each page runs at document start before the transport and the
  // bridge (the development tier's effective stage values); empty: none.
  std::string page_script;
  // Each key press and release of a window; true when it was a shortcut
  // (the page then does not see the key). Called on the main thread.
  std::function<bool(const platform::Shortcut&, platform::ShortcutState)> on_key;
  // Opens an http(s) link that a page navigated to or opened in a new
  // window in the user's browser (no web view is opened for it).
  std::function<void(const std::string& url)> open_external;
  // The web process of a page is reloaded at most once in this span.
  std::chrono::milliseconds reload_limit{10'000};
};

// The windowed backend.
//
// Threading: made and destroyed on the thread that becomes the main thread;
// the WindowBackend and Tray calls come on it; `serve` before the loop runs.
class GtkBackend : public WindowBackend {
 public:
  [[nodiscard]] virtual EventLoop& event_loop() = 0;
  [[nodiscard]] virtual Tray& tray() = 0;
  // Hands the pages' calls to `app`; `app` outlives the backend's windows.
  virtual void serve(AppHost& app) = 0;
  // Shows a message dialog (title, text, the kind's icon, one button per
  // label, the first the default; "Ok" when there are none) and waits until
  // the user answers: the pressed button's label; closing the dialog
  // answers the last button's. Called off the main thread (the blocking
  // pool); fails with "message dialogs cannot wait on the main thread" on
  // it, and with "the message dialog was closed: the program is ending"
  // when the backend goes first.
  [[nodiscard]] virtual Result<std::string> message_dialog(const platform::MessageDialogOptions& options) = 0;
};

// Opens the display; fails with "cannot open the display" when there is none.
[[nodiscard]] Result<std::unique_ptr<GtkBackend>> make_gtk_backend(GtkBackendOptions options);

// The dialogs of a windowed run: `files`' file choosers and the backend's
// message dialogs. `backend` outlives the answer.
[[nodiscard]] std::shared_ptr<platform::Dialogs> make_windowed_dialogs(GtkBackend& backend,
                                                                     std::shared_ptr<platform::Dialogs> files);

}  // namespace tolvex::host
