// Boost.Asio executor comparisons trip a false positive of this warning at -O2.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "host/events.h"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "host/windows.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/wait.h"

namespace tolvex::host {

// Keeps the lists of native and page listeners and hands each emission to those it matches. The
// emit calls check the event name and turn the payload into JSON text once, then meet in dispatch,
// which posts native handlers to their strands and gives page messages to the web views. Wire
// commands from a page are parsed by handle_wire and end in the same registration and emit
// functions. Both lists and the id counter share one mutex, so registration, removal and emission
// never interleave.
bool is_valid_event_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

Result<void> check_event_name(std::string_view name) {
  if (!is_valid_event_name(name)) return fail("invalid event name");
  return {};
}

// Checks the name before taking the lock, so a refused registration uses up no id. Native and page
// listeners draw from the same counter, which is why one id can be looked up in both lists.
Result<std::uint32_t> Events::add_native(std::string_view event, Handler handler, bool once) {
  if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  std::uint32_t id = next_id_++;
  // The handler sits behind a shared pointer so that a queued call can hold it after this entry is
  // gone. A strand per listener keeps a slow handler from delaying the others.
  natives_.push_back(Native{.id = id,
                            .event = std::string(event),
                            .handler = std::make_shared<Handler>(std::move(handler)),
                            .strand = boost::asio::make_strand(executor_),
                            .once = once});
  return id;
}

Result<std::uint32_t> Events::listen(std::string_view event, Handler handler) {
  return add_native(event, std::move(handler), false);
}

Result<std::uint32_t> Events::once(std::string_view event, Handler handler) {
  return add_native(event, std::move(handler), true);
}

// Stops later emissions only: a call that dispatch has already posted still runs, so a handler may
// be entered after this returns. An unknown id is ignored.
void Events::unlisten(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(natives_, [id](const Native& n) { return n.id == id; });
  std::erase_if(pages_, [id](const Page& p) { return p.id == id; });
}

Result<void> Events::emit(std::string_view event, const json::Value& payload) {
  return emit_text(event, json_text(payload));
}

Result<void> Events::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  return emit_to_text(label, event, json_text(payload));
}

// A bad name fails before dispatch, so no listener sees any part of that emission. Success means
// handed out, not that a listener existed or has finished.
Result<void> Events::emit_text(std::string_view event, std::string payload) {
  if (auto ok = check_event_name(event); !ok) return ok;
  dispatch(event, std::nullopt, payload);
  return {};
}

Result<void> Events::emit_to_text(std::string_view label, std::string_view event, std::string payload) {
  if (auto ok = check_event_name(event); !ok) return ok;
  dispatch(event, std::string(label), payload);
  return {};
}

// Without a label the emission goes to every listener of the event; a label narrows the page
// listeners only, and native ones receive it regardless. The mutex is not recursive, so nothing
// called directly from here may call back into this object; native handlers may, because they are
// posted rather than run here.
void Events::dispatch(std::string_view event, const std::optional<std::string>& label, const std::string& payload) {
  // The lock is held while the emission is handed out, so every listener and
  // every page sees emissions in one order.
  std::lock_guard lock(mutex_);
  for (auto it = natives_.begin(); it != natives_.end();) {
    if (it->event != event) {
      ++it;
      continue;
    }
    // Counted as a wake-up until the handler has run, as the runtime's own
    // hand-overs are, so that a manual clock's `advance` after an emission
    // waits for the listeners (and for whatever they wake).
    boost::asio::post(it->strand, [handler = it->handler, e = Event{std::string(event), it->id, payload},
                                   counted = runtime::detail::InflightToken()] { (*handler)(e); });
    // Erasing a one-time listener under the same lock means a second emission cannot find it. The
    // posted call holds its own copies of what it needs, so the erase does not disturb it.
    it = it->once ? natives_.erase(it) : it + 1;
  }
  for (auto it = pages_.begin(); it != pages_.end();) {
    auto webview = it->webview.lock();
    // Entries whose web view has gone are dropped here whatever event they were for, so the list
    // shrinks even if forget_webview was not called.
    if (!webview) {
      it = pages_.erase(it);
      continue;
    }
    bool reached = true;
    if (it->event != event) {
      reached = false;
    } else if (label) {
      // With label "main", an "any" listener is reached if it was registered from window "main",
      // whereas a listener in window "settings" is reached if its target names "main". The first
      // compares where the listener lives, the second what it asked for.
      switch (it->target.kind) {
        case EventTarget::Kind::any:
          reached = it->window_label == *label;
          break;
        case EventTarget::Kind::any_label:
        case EventTarget::Kind::window:
          reached = it->target.label == *label;
          break;
      }
    }
    if (reached) {
      webview->deliver(
          EventMessage{.handler = it->handler, .event = std::string(event), .event_id = it->id, .payload = payload});
    }
    ++it;
  }
}

// The web view must not be null, as its window label is read here and kept for later matching.
// Only a weak reference is stored, so a listener does not keep its web view alive.
Result<std::uint32_t> Events::listen_page(const std::shared_ptr<WebView>& webview, std::string_view event,
                                          EventTarget target, std::uint64_t handler) {
  if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  std::uint32_t id = next_id_++;
  pages_.push_back(Page{.id = id,
                        .event = std::string(event),
                        .target = std::move(target),
                        .handler = handler,
                        .webview = webview,
                        .window_label = webview->window_label()});
  return id;
}

// Id, event name and web view must all match, so a page passing the id of another view's listener,
// or of a native one, removes nothing. No match still counts as success.
Result<void> Events::unlisten_page(const WebView& webview, std::string_view event, std::uint32_t id) {
  if (auto ok = check_event_name(event); !ok) return ok;
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [&](const Page& p) {
    return p.id == id && p.event == event && p.webview.lock().get() == &webview;
  });
  return {};
}

// Also sweeps entries whose web view has already expired, which covers a call made while the view
// is being destroyed, when its weak references no longer lock.
void Events::forget_webview(const WebView& webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [&](const Page& p) {
    auto w = p.webview.lock();
    return !w || w.get() == &webview;
  });
}

namespace {

Result<EventTarget> read_target(const json::Value& value) {
  // A bare label string counts as "AnyLabel" with that label.
  if (const std::string* label = value.as_string()) {
    return EventTarget{.kind = EventTarget::Kind::any_label, .label = *label};
  }
  const std::string* kind = value["kind"].as_string();
  if (kind == nullptr) return std::unexpected(invalid_type(value, "an event target"));
  // "Any" returns before the label is read, so a label sent with it is ignored; the other two
  // kinds fail without a readable one.
  if (*kind == "Any") return EventTarget{};
  EventTarget target;
  if (*kind == "AnyLabel") {
    target.kind = EventTarget::Kind::any_label;
  } else if (*kind == "Window") {
    target.kind = EventTarget::Kind::window;
  } else {
    static constexpr std::string_view kinds[] = {"Any", "AnyLabel", "Window"};
    return fail(json::unknown_variant_message(*kind, kinds));
  }
  auto label = ArgReader<std::string>::read(value["label"]);
  if (!label) return std::unexpected(label.error());
  target.label = std::move(*label);
  return target;
}

// Adds the argument key and command name to a parse error, since read_target knows neither.
Result<EventTarget> take_target(const Invocation& invocation, std::string_view key) {
  auto value = detail::argument_value(invocation, key, false);
  if (!value) return std::unexpected(value.error());
  auto target = read_target(**value);
  if (!target) return fail(invalid_args_text(key, invocation.command, target.error().message()));
  return target;
}

}  // namespace

// Returns false, without responding, only for a command it does not know; on every other path it
// responds exactly once and returns true. Arguments are read one by one, and the first failure is
// the one answered.
bool Events::handle_wire(Invocation& invocation, const std::vector<std::string>* emittable) {
  const std::string& command = invocation.command;
  if (command == "listen") {
    auto event = take(invocation, Required<std::string>{"event"});
    if (!event) return invocation.respond(Answer::error(event.error().message())), true;
    auto target = take_target(invocation, "target");
    if (!target) return invocation.respond(Answer::error(target.error().message())), true;
    auto handler = take(invocation, Required<std::uint64_t>{"handler"});
    if (!handler) return invocation.respond(Answer::error(handler.error().message())), true;
    auto id = listen_page(invocation.webview, *event, std::move(*target), *handler);
    invocation.respond(id ? to_answer(static_cast<std::uint64_t>(*id)) : Answer::error(id.error().message()));
    return true;
  }
  if (command == "unlisten") {
    auto event = take(invocation, Required<std::string>{"event"});
    if (!event) return invocation.respond(Answer::error(event.error().message())), true;
    auto id = take(invocation, Required<std::uint32_t>{"eventId"});
    if (!id) return invocation.respond(Answer::error(id.error().message())), true;
    invocation.respond(to_answer(unlisten_page(*invocation.webview, *event, *id)));
    return true;
  }
  if (command == "emit" || command == "emit_to") {
    std::optional<EventTarget> target;
    if (command == "emit_to") {
      auto t = take_target(invocation, "target");
      if (!t) return invocation.respond(Answer::error(t.error().message())), true;
      target = std::move(*t);
    }
    auto event = take(invocation, Required<std::string>{"event"});
    if (!event) return invocation.respond(Answer::error(event.error().message())), true;
    // A null list lets a page emit any event, while an empty list refuses them all. The test comes
    // before the payload is read and applies to both emit commands.
    if (emittable != nullptr && std::find(emittable->begin(), emittable->end(), *event) == emittable->end()) {
      invocation.respond(Answer::error("event " + *event + " may not be emitted by a page"));
      return true;
    }
    auto payload = take(invocation, Optional<json::Value>{"payload"});
    if (!payload) return invocation.respond(Answer::error(payload.error().message())), true;
    // A missing payload is sent as the JSON text null, so listeners still get valid JSON.
    std::string text = *payload ? json_text(**payload) : std::string("null");
    // An emit_to aimed at "Any" has no label to narrow by and so becomes a plain emit to all
    // windows. For the other kinds only the label is passed on, so "Window" and "AnyLabel" behave
    // alike here.
    Result<void> sent = (target && target->kind != EventTarget::Kind::any)
                            ? emit_to_text(target->label, *event, std::move(text))
                            : emit_text(*event, std::move(text));
    invocation.respond(to_answer(std::move(sent)));
    return true;
  }
  return false;
}

}  // namespace tolvex::host
