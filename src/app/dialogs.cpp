/*
 * Picks the dialogs implementation the program runs with and, for the simulated one, supplies the
 * function that scripts it. The simulated path exists only in builds with
 * TOLVEX_WITH_SIMULATED_DIALOGS and is taken only in the development tier. There the returned
 * handle and the script closure share one SimDialogs object, so an answer scripted through the
 * closure reaches the chooser opened through the handle.
 */
#include "app/dialogs.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/linux/portal_dialogs.h"
#include "platform/paths.h"
#include "tolvex/tier.h"
#if TOLVEX_WITH_SIMULATED_DIALOGS
#include "platform/sim/dialogs.h"
#endif

namespace tolvex::app {

namespace {

#if TOLVEX_WITH_SIMULATED_DIALOGS
constexpr std::string_view kLogTarget = "tolvex_desktop::app::dialogs";

// {"op":"dialog","open":[paths]} answers the next chooser with those paths,
// "open": null cancels it, "error": text fails it; with none of them nothing
// is scripted. The value is the choosers shown so far.
Result<json::Value> script_dialogs(platform::sim::SimDialogs& dialogs, const json::Value& value) {
  const json::Object* request = value.as_object();
  if (request == nullptr) return fail("dialog: expected an object");
  // Looked up before "open", so a request with both keys scripts the failure and its "open" is not
  // read.
  if (const json::Value* error = request->find("error")) {
    const std::string* text = error->as_string();
    if (text == nullptr) return fail("dialog: `error` must be a text");
    dialogs.script_open(fail(*text));
  } else if (const json::Value* open = request->find("open")) {
    if (open->is_null()) {
      // An empty optional means cancelled. It differs from "open": [], which scripts an engaged
      // optional holding no paths.
      dialogs.script_open(std::optional<std::vector<std::filesystem::path>>());
    } else {
      const json::Array* paths = open->as_array();
      if (paths == nullptr) return fail("dialog: `open` must be a list of paths or null");
      // Gathered in full before anything is scripted: ["/a", 5] fails on its second element and
      // leaves the dialogs unscripted.
      std::vector<std::filesystem::path> chosen;
      for (const json::Value& path : *paths) {
        if (path.as_string() == nullptr) return fail("dialog: `open` must be a list of paths or null");
        chosen.emplace_back(*path.as_string());
      }
      dialogs.script_open(std::optional(std::move(chosen)));
    }
  }
  json::Array shown;
  for (const auto& options : dialogs.open_requests()) {
    shown.emplace_back(json::Object{{"title", options.title},
                                    {"directory", options.directory},
                                    {"multiple", options.multiple}});
  }
  return json::Value(std::move(shown));
}
#endif

}  // namespace

DialogsChoice make_dialogs() {
#if TOLVEX_WITH_SIMULATED_DIALOGS
  if constexpr (kDevelopmentTier) {
    // Unset and empty are alike: both go on to the portal without a log line.
    if (auto value = platform::environment_variable("TOLVEX_DIALOGS"); value && !value->empty()) {
      if (*value == "sim") {
        auto simulated = std::make_shared<platform::sim::SimDialogs>();
        log::info(kLogTarget, "[Dialogs] simulated dialogs, answered by the test control");
        return {simulated, [simulated](const json::Value& request) { return script_dialogs(*simulated, request); }};
      }
      log::error(kLogTarget, "[Dialogs] TOLVEX_DIALOGS: unknown value \"{}\"; using the desktop portal", *value);
    }
  }
#endif
  return {platform::linux_impl::make_portal_dialogs(), {}};
}

}  // namespace tolvex::app
