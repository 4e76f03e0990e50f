// Toolkit headers use old-style casts in their macros.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/gtk/detail/gtk_backend_impl.h"
#include "host/gtk/gtk_backend.h"

namespace tolvex::host {

namespace {

// The response hook of one shown message dialog.
struct DialogHook {
  // Not owned. The backend's destructor destroys the dialogs still open, and their hooks go with
  // them.
  GtkBackendImpl* self;
  std::shared_ptr<DialogCall> call;
};

}  // namespace

// Blocks the calling thread on a future while the dialog itself is built and answered on the main
// loop. The DialogCall is shared by both sides, so it stays valid whichever finishes first.
Result<std::string> GtkBackendImpl::message_dialog(const platform::MessageDialogOptions& options) {
  // The thread running the main loop owns the default context. Waiting there would stop the very
  // loop that has to show the dialog and deliver its answer.
  if (g_main_context_is_owner(g_main_context_default()) != FALSE) {
    return fail("message dialogs cannot wait on the main thread");
  }
  auto call = std::make_shared<DialogCall>();
  call->options = options;
  // Never empty from here on: on_dialog_response falls back to labels.back(), and response 0 is
  // the default button.
  call->labels = options.buttons.empty() ? std::vector<std::string>{"Ok"} : options.buttons;
  auto answer = call->answer.get_future();
  // Carries its own share of the flag, so the queued callback can read it even after the backend
  // is destroyed. `self` is followed only while the flag is still true.
  struct Show {
    GtkBackendImpl* self;
    std::shared_ptr<DialogCall> call;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* show = static_cast<Show*>(data);
        // The flag is cleared on this thread as the backend goes.
        if (*show->alive) {
          show->self->show_dialog(show->call);
        } else {
          show->call->settle(fail(std::string(kDialogEnded)));
        }
        return G_SOURCE_REMOVE;
      },
      new Show{this, call, alive_}, [](gpointer data) { delete static_cast<Show*>(data); });
  // No time limit (the user decides), but a backend that ends first (its
  // loop no longer runs the request) ends the wait.
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  // Wakes every 100 ms to look at the flag, so a backend that ends is noticed within about that
  // time. The flag is read through the local copy because `this` may be gone by then.
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!*alive) call->settle(fail(std::string(kDialogEnded)));
  }
  return answer.get();
}

// Runs on the main loop and returns once the dialog is presented; the answer comes later through
// on_dialog_response.
void GtkBackendImpl::show_dialog(const std::shared_ptr<DialogCall>& call) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (call->options.kind == platform::MessageKind::warning) type = GTK_MESSAGE_WARNING;
  if (call->options.kind == platform::MessageKind::error) type = GTK_MESSAGE_ERROR;
  // The message goes through "%s" so that a percent sign in it, as in "50% done", is shown and not
  // read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GtkDialogFlags{}, type, GTK_BUTTONS_NONE, "%s", call->options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), call->options.title.c_str());
  for (std::size_t i = 0; i < call->labels.size(); ++i) {
    // The response id is the label's index: "Save" and "Discard" get 0 and 1. GTK's own ids are
    // negative, so the two cannot collide.
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), "", static_cast<gint>(i));
    // The label as given (no mnemonic underscores).
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    gtk_button_set_label(GTK_BUTTON(button), call->labels[i].c_str());
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  // The hook belongs to the signal connection and is deleted with it when the dialog is destroyed.
  g_signal_connect_data(dialog, "response", G_CALLBACK(&GtkBackendImpl::on_dialog_response), new DialogHook{this, call},
                        [](gpointer data, GClosure*) { delete static_cast<DialogHook*>(data); }, GConnectFlags{});
  open_dialogs_.emplace_back(dialog, call);
  gtk_window_present(GTK_WINDOW(dialog));
}

// With the labels "Save" and "Discard", response 1 answers "Discard". Closing the dialog sends a
// negative id, which is no index and so answers the last label, here also "Discard".
void GtkBackendImpl::on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* hook = static_cast<DialogHook*>(data);
  const auto& labels = hook->call->labels;
  const bool pressed = response >= 0 && static_cast<std::size_t>(response) < labels.size();
  hook->call->settle(pressed ? labels[static_cast<std::size_t>(response)] : labels.back());
  auto& open = hook->self->open_dialogs_;
  // The entry leaves the list before the widget is destroyed, so the backend's destructor cannot
  // meet a dead dialog. Destroying comes last because it also disconnects the hook used above.
  std::erase_if(open, [dialog](const auto& entry) { return entry.first == GTK_WIDGET(dialog); });
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

namespace {

// Splits the work: file choosers go to `files_`, which must not be null, and messages to the
// backend. So message() blocks its caller and fails on the main thread, as message_dialog does.
class WindowedDialogs final : public platform::Dialogs {
 public:
  WindowedDialogs(GtkBackend& backend, std::shared_ptr<platform::Dialogs> files)
      : backend_(backend), files_(std::move(files)) {}
  Result<std::optional<std::vector<std::filesystem::path>>> open(const platform::OpenDialogOptions& options) override {
    return files_->open(options);
  }
  Result<std::optional<std::filesystem::path>> save(const platform::SaveDialogOptions& options) override {
    return files_->save(options);
  }
  Result<std::string> message(const platform::MessageDialogOptions& options) override {
    return backend_.message_dialog(options);
  }

 private:
  // Held by reference only, so the backend must outlive this object's use.
  GtkBackend& backend_;
  std::shared_ptr<platform::Dialogs> files_;
};

}  // namespace

std::shared_ptr<platform::Dialogs> make_windowed_dialogs(GtkBackend& backend, std::shared_ptr<platform::Dialogs> files) {
  return std::make_shared<WindowedDialogs>(backend, std::move(files));
}

}  // namespace tolvex::host
