/*
 * Turns what a page passes to the plugin into input for the native error-reporting client. An
 * envelope argument is first flattened into one string, then walked item by item and rebuilt with
 * the client's DSN and scrubbed events, and only the rebuilt text is queued. A breadcrumb skips
 * that path and reaches the client as the object it arrived as. Both command handlers hold a
 * shared reference to the client, which therefore lives at least as long as they do.
 */
#include "core/error_reporting_plugin.h"

#include <cstdint>
#include <utility>

#include "host/invoke.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tolvex::core {

namespace {

constexpr std::string_view kEnvelopeKey = "envelope";
constexpr std::string_view kBreadcrumbKey = "breadcrumb";

std::unexpected<Error> invalid(std::string_view reason) { return fail("invalid envelope: " + std::string(reason)); }

// The JSON object of one header line.
Result<json::Object> object_line(std::string_view line, std::string_view what) {
  auto value = json::parse(line);
  if (!value) return invalid(std::string(what) + ": " + value.error().message());
  json::Object* object = value->as_object();
  if (object == nullptr) return invalid(std::string(what) + " is not a JSON object");
  // `object` points into the local `value`, so the content is moved out before `value` is
  // destroyed.
  return std::move(*object);
}

// The envelope body as a page passes it: a text, or an array of bytes.
Result<std::string> envelope_body(const json::Value& value) {
  if (const std::string* text = value.as_string(); text != nullptr) return *text;
  const json::Array* bytes = value.as_array();
  if (bytes == nullptr) return fail("expected a text or an array of bytes");
  std::string body;
  body.reserve(bytes->size());
  for (const json::Value& byte : *bytes) {
    auto n = byte.as_u64();
    // The range is checked before the narrowing cast, which would otherwise turn 256 into 0.
    if (!n || *n > 255) return fail("expected a text or an array of bytes");
    body.push_back(static_cast<char>(static_cast<std::uint8_t>(*n)));
  }
  return body;
}

}  // namespace

Result<std::string> prepare_page_envelope(std::string_view envelope, const Dsn& dsn) {
  const std::size_t header_end = envelope.find('\n');
  // With no line feed, `header_end` is npos and the whole text is taken as the header; the loop
  // below then never runs and the call fails for having no items.
  auto header = object_line(envelope.substr(0, header_end), "the header");
  if (!header) return std::unexpected(header.error());
  const std::string native_dsn = dsn.text();
  if (const json::Value* given = header->find("dsn"); given == nullptr || given->as_string() == nullptr ||
                                                       *given->as_string() != native_dsn) {
    header->set("dsn", json::Value(native_dsn));
  }
  std::string out = json::to_string(json::Value(std::move(*header))) + "\n";

  std::size_t pos = header_end == std::string_view::npos ? envelope.size() : header_end + 1;
  std::size_t items = 0;
  while (pos < envelope.size()) {
    // A last line without a line feed gives npos, which the minimum turns into the end of the
    // text.
    const std::size_t line_end = std::min(envelope.find('\n', pos), envelope.size());
    const std::string_view line = envelope.substr(pos, line_end - pos);
    // Clamping keeps `pos` within the text, which the subtraction in the length check below relies
    // on.
    pos = std::min(line_end + 1, envelope.size());
    if (line.empty()) {
      // One spare line feed at the very end is accepted; an empty line with anything after it,
      // even another line feed, is an error.
      if (pos >= envelope.size()) break;  // a final line feed
      return invalid("an empty item header line");
    }
    const std::string what = "item " + std::to_string(items + 1);
    auto item_header = object_line(line, what + " header");
    if (!item_header) return std::unexpected(item_header.error());
    const json::Value* type = item_header->find("type");
    const std::string* type_text = type != nullptr ? type->as_string() : nullptr;
    if (type_text == nullptr) return invalid(what + " has no text \"type\"");
    const bool is_event = *type_text == "event";

    std::string_view payload;
    const json::Value* length = item_header->find("length");
    if (length != nullptr) {
      auto bytes = length->as_u64();
      if (!bytes) return invalid(what + " has a \"length\" that is not a byte count");
      // Comparing with the bytes left, rather than adding to `pos`, keeps a huge length from
      // overflowing. With 10 bytes left, 10 passes and 11 fails.
      if (*bytes > envelope.size() - pos) return invalid(what + " is shorter than its \"length\"");
      payload = envelope.substr(pos, static_cast<std::size_t>(*bytes));
      pos += static_cast<std::size_t>(*bytes);
      // The length does not count the separating line feed, which may be absent. For `{}` with
      // length 2, `pos` moves by 2 and then by 1 over the separator.
      if (pos < envelope.size() && envelope[pos] == '\n') ++pos;
    } else {
      const std::size_t end = std::min(envelope.find('\n', pos), envelope.size());
      payload = envelope.substr(pos, end - pos);
      pos = std::min(end + 1, envelope.size());
    }
    ++items;

    if (!is_event) {
      // The header line is copied from the input, not rewritten from the parsed object, so its
      // spacing and key order survive. The payload gets a closing line feed even when the input
      // ended without one.
      out.append(line).append("\n").append(payload).append("\n");
      continue;
    }
    auto event = object_line(payload, what + " event");
    if (!event) return std::unexpected(event.error());
    scrub_event_payload(*event);
    const std::string body = json::to_string(json::Value(std::move(*event)));
    // Scrubbing and rewriting can change the byte count, and a stale length would make a reader
    // cut the payload in the wrong place. An item that came without a length stays without one.
    if (length != nullptr) item_header->set("length", json::Value(static_cast<std::uint64_t>(body.size())));
    out.append(json::to_string(json::Value(std::move(*item_header)))).append("\n").append(body).append("\n");
  }
  if (items == 0) return invalid("it has no items");
  return out;
}

host::Plugin error_reporting_plugin(std::shared_ptr<ErrorReportingClient> client) {
  using namespace host;
  auto commands = std::make_shared<Commands>();
  commands->task("envelope", args(Required<json::Value>{kEnvelopeKey}),
                 [client](json::Value raw) -> runtime::Awaitable<Result<void>> {
                   auto body = envelope_body(raw);
                   if (!body) co_return fail(invalid_args_text(kEnvelopeKey, "envelope", body.error().message()));
                   auto prepared = prepare_page_envelope(*body, client->dsn());
                   if (!prepared) co_return std::unexpected(prepared.error());
                   client->queue_envelope(std::move(*prepared));
                   co_return Result<void>();
                 });
  commands->task("breadcrumb", args(Required<json::Value>{kBreadcrumbKey}),
                 [client](json::Value raw) -> runtime::Awaitable<Result<void>> {
                   json::Object* breadcrumb = raw.as_object();
                   if (breadcrumb == nullptr) {
                     co_return fail(invalid_args_text(kBreadcrumbKey, "breadcrumb",
                                                      json::invalid_type_message(json::found_value(raw), "an object")));
                   }
                   client->add_breadcrumb(std::move(*breadcrumb));
                   co_return Result<void>();
                 });
  return Plugin{.name = "sentry",
                .setup = {},
                .commands = [commands](Invocation& invocation) { return commands->dispatch(invocation); }};
}

}  // namespace tolvex::core
