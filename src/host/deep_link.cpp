/*
 * Picks links of accepted schemes out of argument lists and emits them as events, holding them
 * back until set-up is finished. Both argument entry points run the same path: filter, then queue
 * or deliver depending on the ready flag. One mutex guards that flag and the queue, a second keeps
 * emissions in order, and where both are held the emission mutex is taken first.
 */
#include "host/deep_link.h"

#include "host/app_host.h"
#include "host/plugins.h"
#include "json/writer.h"
#include "log/log.h"

namespace tolvex::host {
namespace {

constexpr std::string_view kTarget = "tolvex_desktop::host::deep_link";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Folds ASCII letters alone, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string links_payload(const std::vector<std::string>& links) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& link : links) writer.string(link);
  writer.end_array();
  return out;
}

}  // namespace

bool is_deep_link(std::string_view argument, std::span<const std::string> schemes) {
  auto colon = argument.find(':');
  if (colon == std::string_view::npos) return false;
  auto scheme = argument.substr(0, colon);
  if (!platform::is_valid_url_scheme(scheme)) return false;
  auto wanted = lower(scheme);
  for (const auto& accepted : schemes) {
    if (lower(accepted) == wanted) return true;
  }
  return false;
}

DeepLink::DeepLink(Config config, std::shared_ptr<platform::UrlScheme> url_scheme, EmitText emit)
    : config_(std::move(config)), url_scheme_(std::move(url_scheme)), emit_(std::move(emit)) {}

Result<void> DeepLink::register_scheme(std::string_view scheme) {
  if (!url_scheme_) return fail("no URL-scheme registration on this system");
  return url_scheme_->register_scheme(scheme);
}

std::vector<std::string> DeepLink::links_in(std::span<const std::string> args) const {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (is_deep_link(arg, config_.schemes)) links.push_back(arg);
  }
  return links;
}

void DeepLink::set_launch_arguments(std::span<const std::string> args) { handle_arguments(args); }

void DeepLink::handle_arguments(std::span<const std::string> args) {
  auto links = links_in(args);
  if (links.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // Testing the flag and queueing happen under one lock; otherwise set-up could empty the queue
    // in between and the links would stay behind.
    if (!ready_) {
      held_.push_back(std::move(links));
      return;
    }
  }
  deliver(std::move(links));
}

void DeepLink::setup_finished() {
  // Held for the whole flush: a caller that sees the ready flag set waits in deliver until the
  // older links are out. The emit function must not re-enter deliver on this thread.
  std::lock_guard order(emit_mutex_);
  std::vector<std::vector<std::string>> held;
  {
    std::lock_guard lock(mutex_);
    if (ready_) return;
    ready_ = true;
    held.swap(held_);
  }
  for (const auto& links : held) {
    if (emit_) emit_(kDeepLinkEvent, links_payload(links));
  }
}

void DeepLink::deliver(std::vector<std::string> links) {
  std::lock_guard order(emit_mutex_);
  if (emit_) emit_(kDeepLinkEvent, links_payload(links));
}

EmitText emit_through(AppHost& app) {
  // Captures the app by reference, so the app must outlive the returned function.
  return [&app](std::string_view event, std::string payload) {
    if (auto r = app.events().emit_text(event, std::move(payload)); !r) {
      log::warn(kTarget, "failed to emit {}: {}", event, r.error().message());
    }
  };
}

Plugin deep_link_plugin(std::shared_ptr<DeepLink> links) {
  Plugin plugin;
  plugin.name = "deep-link";
  plugin.setup = [links](AppHost& app) -> Result<void> {
    app.manage(links);
    return app.run_on_main_thread([links] { links->setup_finished(); });
  };
  return plugin;
}

}  // namespace tolvex::host
