// host/bridge: the page side of the host. The bridge script every page runs,
// and the form in which backends hand host messages to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/invoke.h"

namespace tolvex::host {

// The bridge script (JavaScript), injected into every page before it runs.
[[nodiscard]] std::string_view bridge_script() noexcept;

// A host message as the bridge's `receive(message, bytes)` takes it: the JSON
// text of the message and, for raw-byte answers and channel messages, the bytes.
struct EncodedPageMessage {
  std::string json;
  std::optional<Bytes> bytes;
};
[[nodiscard]] EncodedPageMessage encode_page_message(const PageMessage& message);

}  // namespace tolvex::host
