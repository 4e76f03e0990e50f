// core/error_reporting_plugin: the "sentry" plugin, through which the web UI
// reports its own errors with the program's error-reporting client: its
// envelopes are checked, scrubbed like native events and sent by the native
// transport, and its breadcrumbs join the native client's ring.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/error_reporting.h"
#include "host/plugins.h"

namespace tolvex::core {

// Checks a page's envelope and makes it ready for the native transport.
// Well formed: a header line holding a JSON object, then one or more items,
// each an item header line holding a JSON object with a text "type" and its
// payload ("length" bytes, or up to the next line feed without "length").
// The payload of every "event" item must be a JSON object; its message and
// exception values are scrubbed (scrub_event_payload) and its "length" is
// updated. The header's "dsn" becomes `dsn`'s text when it differs or is
// missing. Other items pass byte for byte. Fails with "invalid envelope: ...".
[[nodiscard]] Result<std::string> prepare_page_envelope(std::string_view envelope, const Dsn& dsn);

// The plugin "sentry", bound to the running client. Commands:
//   "envelope" (`envelope`: the envelope body as a text or as an array of
//     bytes): answers null once the envelope is queued on the client's
//     transport (a failed send is dropped, as for native events, and `flush`
//     waits for it); a malformed envelope answers "invalid envelope: ..." and
//     nothing is sent.
//   "breadcrumb" (`breadcrumb`: an object): adds it to the client's ring and
//     answers null.
// Both run as tasks of the runtime; the plugin has no set-up.
//
//   if (auto added = app.plugins().add(core::error_reporting_plugin(client)); !added) return added;
//   // page: invoke("plugin:sentry|breadcrumb", {breadcrumb: {category: "ui.click", message: "Save"}})
[[nodiscard]] host::Plugin error_reporting_plugin(std::shared_ptr<ErrorReportingClient> client);

}  // namespace tolvex::core
