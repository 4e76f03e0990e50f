// platform/linux: file choosers through the desktop portal.
#pragma once

#include <memory>
#include <string>

#include "platform/dialogs.h"

namespace tolvex::platform::linux_impl {

struct PortalDialogsOptions {
  std::string bus_address;  // empty: the session bus
};

// The dialogs of this system. `open` and `save` call OpenFile / SaveFile of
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
//   auto dialogs = linux_impl::make_portal_dialogs();
//   auto folder = dialogs->open({.title = "Recording folder", .directory = true});
[[nodiscard]] std::unique_ptr<Dialogs> make_portal_dialogs(PortalDialogsOptions options = {});

}  // namespace tolvex::platform::linux_impl
