/*
 * Builds two plugins whose commands answer at once: one hands out fixed identity texts, the other
 * reads the state of a window. A call enters through the plugin's command function, which
 * dispatches it into a command table owned by that function. The window commands share one wrapper
 * that first resolves the window and then runs a small operation on it, so a failed lookup is
 * answered before any operation runs.
 */
#include "host/core_modules.h"

#include <memory>
#include <optional>
#include <utility>

#include "host/app_host.h"
#include "host/plugins.h"

namespace tolvex::host {

namespace {

Plugin over(std::string name, std::shared_ptr<Commands> commands) {
  // The command function holds the shared pointer, so the table lives as long as some copy of the
  // plugin's function does.
  return Plugin{.name = std::move(name),
                .setup = {},
                .commands = [commands = std::move(commands)](Invocation& invocation) {
                  return commands->dispatch(invocation);
                }};
}

json::Value size_value(PhysicalSize size) {
  return json::Value(json::Object{{"width", json::Value(size.width)}, {"height", json::Value(size.height)}});
}

json::Value position_value(PhysicalPosition position) {
  return json::Value(json::Object{{"x", json::Value(position.x)}, {"y", json::Value(position.y)}});
}

json::Value monitor_value(const std::optional<Monitor>& monitor) {
  // No monitor is a valid result and becomes JSON null, not an error.
  if (!monitor) return json::Value();
  json::Object area{{"position", position_value(monitor->work_area.position)},
                    {"size", size_value(monitor->work_area.size)}};
  return json::Value(json::Object{{"name", json::Value(monitor->name)},
                                  {"size", size_value(monitor->size)},
                                  {"position", position_value(monitor->position)},
                                  {"workArea", json::Value(std::move(area))},
                                  {"scaleFactor", json::Value(monitor->scale_factor)}});
}

// The window a call names, or the caller's own.
Result<std::shared_ptr<Window>> target_window(AppHost* app, const std::shared_ptr<WebView>& caller,
                                              const std::optional<std::string>& label) {
  // A label that is present but empty is still looked up as given. Without a label or a caller the
  // name is empty, and the lookup decides the outcome.
  std::string name = label ? *label : (caller ? caller->window_label() : std::string());
  auto window = app->windows().get(name);
  if (!window) return fail("window `" + name + "` not found");
  return window;
}

// Registers a window query answering `op(window)` through to_answer.
template <class Op>
void window_query(Commands& commands, std::string name, Op op) {
  // The argument descriptors stand in the same order as the handler's parameters: app, caller,
  // label.
  commands.at_once(std::move(name), args(AppHandle{}, CallingWebView{}, Optional<std::string>{"label"}),
                   [op](AppHost* app, std::shared_ptr<WebView> caller, std::optional<std::string> label) -> Answer {
                     auto window = target_window(app, caller, label);
                     if (!window) return Answer::error(window.error().message());
                     // The first star unwraps the result, the second the shared pointer. The local
                     // pointer keeps the window alive while the operation uses it by reference.
                     return op(**window);
                   });
}

}  // namespace

Plugin app_module(AppModuleInfo info) {
  auto commands = std::make_shared<Commands>();
  // One immutable copy serves the four handlers, which each hold a reference to it.
  auto shared = std::make_shared<const AppModuleInfo>(std::move(info));
  commands->at_once("version", args(), [shared] { return shared->version; });
  commands->at_once("name", args(), [shared] { return shared->name; });
  commands->at_once("identifier", args(), [shared] { return shared->identifier; });
  commands->at_once("shell_version", args(), [shared] { return shared->shell_version; });
  return over("app", std::move(commands));
}

Plugin window_module() {
  auto commands = std::make_shared<Commands>();
  // Dragging is an action, but it resolves its window and answers failures the same way as the
  // queries.
  window_query(*commands, "start_dragging", [](Window& w) { return to_answer(w.start_dragging()); });
  window_query(*commands, "is_fullscreen", [](Window& w) { return to_answer(w.is_fullscreen()); });
  window_query(*commands, "is_focused", [](Window& w) { return to_answer(w.is_focused()); });
  window_query(*commands, "is_visible", [](Window& w) { return to_answer(w.is_visible()); });
  window_query(*commands, "is_minimized", [](Window& w) { return to_answer(w.is_minimized()); });
  window_query(*commands, "scale_factor", [](Window& w) { return to_answer(w.scale_factor()); });
  window_query(*commands, "inner_size", [](Window& w) {
    auto size = w.inner_size();
    // A size must first be turned into a JSON object, so the error is passed on by hand here
    // instead of by to_answer.
    return size ? to_answer(size_value(*size)) : Answer::error(size.error().message());
  });
  window_query(*commands, "outer_size", [](Window& w) {
    auto size = w.outer_size();
    return size ? to_answer(size_value(*size)) : Answer::error(size.error().message());
  });
  window_query(*commands, "outer_position", [](Window& w) {
    auto position = w.outer_position();
    return position ? to_answer(position_value(*position)) : Answer::error(position.error().message());
  });
  window_query(*commands, "current_monitor", [](Window& w) {
    auto monitor = w.current_monitor();
    // A failed query answers an error, while a successful one without a monitor goes through
    // monitor_value and answers null.
    return monitor ? to_answer(monitor_value(*monitor)) : Answer::error(monitor.error().message());
  });
  return over("window", std::move(commands));
}

}  // namespace tolvex::host
