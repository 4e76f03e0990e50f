/*
 * Turns a host message into JSON text plus optional raw bytes by visiting the message variant with
 * one overload per alternative. The JSON is joined by hand, so a field that goes in unquoted must
 * already be valid JSON text.
 */
#include "host/bridge.h"

namespace tolvex::host {

namespace {
struct Encoder {
  EncodedPageMessage operator()(const AnswerMessage& m) const {
    EncodedPageMessage out;
    // The object stays open here, since the value, if there is one, is appended before the closing
    // brace.
    out.json = R"({"kind":"answer","callback":)" + std::to_string(m.callback) +
               ",\"error\":" + std::to_string(m.error) + ",\"ok\":" + (m.answer.ok() ? "true" : "false");
    if (m.answer.kind() == Answer::Kind::bytes) {
      // A byte answer has no "value" member; its data travels beside the JSON.
      out.bytes = m.answer.data();
    } else {
      out.json += ",\"value\":" + m.answer.text();
    }
    out.json += "}";
    return out;
  }
  EncodedPageMessage operator()(const EventMessage& m) const {
    // The event name needs escaping, while the payload is inserted as JSON.
    return {R"({"kind":"event","handler":)" + std::to_string(m.handler) + ",\"event\":" + json_string(m.event) +
                ",\"id\":" + std::to_string(m.event_id) + ",\"payload\":" + m.payload + "}",
            std::nullopt};
  }
  EncodedPageMessage operator()(const ChannelMessage& m) const {
    EncodedPageMessage out;
    out.json = R"({"kind":"channel","channel":)" + std::to_string(m.channel) + ",\"index\":" + std::to_string(m.index);
    if (const auto* text = std::get_if<std::string>(&m.body)) {
      out.json += ",\"value\":" + *text;
    } else {
      out.bytes = std::get<Bytes>(m.body);
    }
    out.json += "}";
    return out;
  }
};
}  // namespace

EncodedPageMessage encode_page_message(const PageMessage& message) { return std::visit(Encoder{}, message); }

}  // namespace tolvex::host
