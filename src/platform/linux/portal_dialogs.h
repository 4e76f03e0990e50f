// platform/linux: file choosers through the desktop portal.
#pragma once

#include <string>

#include "platform/dialogs.h"

namespace tolvex::platform::linux_impl {

struct PortalDialogsOptions {
  std::string bus_address;  // empty: the session bus
};

// `open` and `save` call OpenFile / SaveFile of
// org.freedesktop.portal.FileChooser on org.freedesktop.portal.Desktop and
// wait for the Response signal of the request they create (response 0: the
// chosen URIs, 1: cancelled). Without a reachable portal they fail with
// "no file chooser available: the desktop portal cannot be reached (<cause>)".
// There is no portal for message boxes: `message` fails with
// "message dialogs need the windowed backend".
//
// Threading: any thread; each call runs its own GLib main context on the
// calling thread while it waits, so calls may overlap.
//
//   linux_impl::PortalDialogs dialogs;
//   auto folder = dialogs.open({.title = "Recording folder", .directory = true});
class PortalDialogs final : public Dialogs {
 public:
  explicit PortalDialogs(PortalDialogsOptions options = {});

  [[nodiscard]] Result<std::optional<std::vector<std::filesystem::path>>> open(
      const OpenDialogOptions& options) override;
  [[nodiscard]] Result<std::optional<std::filesystem::path>> save(const SaveDialogOptions& options) override;
  [[nodiscard]] Result<std::string> message(const MessageDialogOptions& options) override;

 private:
  PortalDialogsOptions options_;
};

}  // namespace tolvex::platform::linux_impl
