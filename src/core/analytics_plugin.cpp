/*
 * Serves the plugin's commands for analytics identity and properties, and posts user-profile
 * updates over HTTP. Set-up places an AnalyticsPluginState in the host registry, and the command
 * handlers and the start-up version registration work on it. Super properties and the distinct id
 * are kept in memory behind one mutex. A profile update passes from argument checking through
 * people_update to update_profile, which sends the request and needs an earlier identify unless
 * the token is empty.
 */
#include "core/analytics_plugin.h"

#include <utility>

#include "core/analytics.h"
#include "host/app_host.h"
#include "host/invoke.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "runtime/timers.h"
#include "tolvex/tier.h"

namespace tolvex::core {

namespace {

constexpr std::string_view kAppVersionProperty = "App Version";

std::string invalid_arg(std::string_view key, std::string_view command, const json::Value& found,
                        std::string_view expected) {
  return host::invalid_args_text(key, command, json::invalid_type_message(json::found_value(found), expected));
}

// The properties of a people_set call: `prop` is an object of properties, or a
// property name whose value is `to` (null when absent).
Result<json::Object> profile_properties(std::string_view command, const json::Value& prop,
                                        const std::optional<json::Value>& to) {
  // With an object, `to` is ignored. The name form builds a one-member object, so prop "plan" with
  // to "pro" gives {"plan":"pro"}, and without `to` it gives {"plan":null}.
  if (const json::Object* object = prop.as_object(); object != nullptr) return *object;
  const std::string* name = prop.as_string();
  if (name == nullptr || name->empty()) {
    return fail(invalid_arg("prop", command, prop, "a property name or an object of properties"));
  }
  json::Object properties;
  properties.set(*name, to.value_or(json::Value()));
  return properties;
}

// Takes its arguments by value because a coroutine can outlive the call that started it. The
// shared_ptr in its frame keeps the state alive while update_profile, which uses it through a
// plain `this`, is suspended. `command` is only a view and must refer to text that lasts as long,
// here the literals in analytics_plugin.
runtime::Awaitable<Result<void>> people_update(std::shared_ptr<AnalyticsPluginState> state, ProfileUpdate kind,
                                               std::string_view command, json::Value prop,
                                               std::optional<json::Value> to) {
  auto properties = profile_properties(command, prop, to);
  if (!properties) co_return std::unexpected(properties.error());
  auto update = state->update_profile(kind, std::move(*properties));
  co_return co_await std::move(update);
}

}  // namespace

AnalyticsPluginState::AnalyticsPluginState(AnalyticsPluginConfig config)
    : config_(std::move(config)),
      http_(net::HttpClient::Options{.total_timeout = std::chrono::seconds(30),
                                     .connect_timeout = std::chrono::seconds(10)}) {}

void AnalyticsPluginState::register_super_properties(json::Object properties) {
  const std::lock_guard lock(mutex_);
  for (auto& [key, value] : properties) super_properties_.set(key, std::move(value));
}

json::Object AnalyticsPluginState::super_properties() const {
  const std::lock_guard lock(mutex_);
  return super_properties_;
}

void AnalyticsPluginState::identify(std::string distinct_id) {
  const std::lock_guard lock(mutex_);
  distinct_id_ = std::move(distinct_id);
}

std::optional<std::string> AnalyticsPluginState::distinct_id() const {
  const std::lock_guard lock(mutex_);
  return distinct_id_;
}

runtime::Awaitable<Result<void>> AnalyticsPluginState::update_profile(ProfileUpdate kind,
                                                                      json::Object properties) const {
  // Tested before the distinct id, so with an empty token the call succeeds even when no user was
  // identified. config_ is const, so reading it takes no lock.
  if (config_.token.empty()) co_return Result<void>();
  // Copies the id out under the lock, which is released again before the first co_await; a later
  // identify does not alter this update.
  auto id = distinct_id();
  if (!id) co_return fail("no distinct id: identify the user first");
  json::Object update{{"distinct_id", *id}};
  update.set(kind == ProfileUpdate::set ? "set" : "set_once", json::Value(std::move(properties)));
  // For token "t", id "u1" and kind set with {"plan":"pro"}, the body is
  // {"token":"t","updates":[{"distinct_id":"u1","set":{"plan":"pro"}}]}.
  json::Object body{{"token", config_.token}, {"updates", json::Array{json::Value(std::move(update))}}};
  net::Request request{
      .method = "POST",
      .url = config_.base_url + std::string(kAnalyticsProfilesPath),
      .headers = {{"Content-Type", "application/json"}},
      .body = net::RequestBody::bytes(json::to_string(json::Value(std::move(body)))),
  };
  auto sending = http_.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(response.error().with_context("failed to send profile update"));
  auto drained = co_await response->body.read_all();
  if (response->status != 200) co_return fail("failed to send profile update: " + response->status_text());
  co_return Result<void>();
}

host::Plugin analytics_plugin(AnalyticsPluginConfig config) {
  using namespace host;
  using State = AnalyticsPluginState;
  auto commands = std::make_shared<Commands>();

  commands->at_once(
      "register",
      args(Service<State>{"state"}, Required<json::Value>{"properties"}, Optional<json::Value>{"options"}),
      [](std::shared_ptr<State> state, json::Value properties, std::optional<json::Value> options) -> Result<void> {
        json::Object* object = properties.as_object();
        if (object == nullptr) return fail(invalid_arg("properties", "register", properties, "an object"));
        // Options are checked in full before the state is touched, so a refused call leaves the
        // super properties unchanged. `persistent` may be absent, null or a boolean.
        if (options) {
          const json::Object* given = options->as_object();
          if (given == nullptr) return fail(invalid_arg("options", "register", *options, "an object"));
          // Super properties live for the run; `persistent` changes nothing.
          if (const json::Value* persistent = given->find("persistent"); persistent != nullptr &&
                                                                         !persistent->is_bool() &&
                                                                         !persistent->is_null()) {
            return fail(invalid_arg("options", "register", *persistent, "a boolean `persistent`"));
          }
        }
        state->register_super_properties(std::move(*object));
        return {};
      });
  commands->at_once("identify", args(Service<State>{"state"}, Required<std::string>{"distinctId"}),
                    [](std::shared_ptr<State> state, std::string id) -> Result<void> {
                      // Keeps an empty id out of the state, where update_profile would take it for
                      // an identified user, since it tests only that an id is present.
                      if (id.empty()) {
                        return fail(invalid_args_text("distinctId", "identify", "a distinct id must not be empty"));
                      }
                      state->identify(std::move(id));
                      return {};
                    });
  for (auto [name, kind] : {std::pair{"people_set", ProfileUpdate::set},
                            std::pair{"people_set_once", ProfileUpdate::set_once}}) {
    // A view of a string literal, so it stays valid after the loop ends. The handler captures it
    // and the kind by value, which gives each of the two commands its own pair.
    const std::string_view command = name;
    commands->task(std::string(name),
                   args(Service<State>{"state"}, Required<json::Value>{"prop"}, Optional<json::Value>{"to"}),
                   [kind, command](std::shared_ptr<State> state, json::Value prop, std::optional<json::Value> to) {
                     return people_update(std::move(state), kind, command, std::move(prop), std::move(to));
                   });
  }

  auto shared = std::make_shared<const AnalyticsPluginConfig>(std::move(config));
  return Plugin{.name = "mixpanel",
                .setup =
                    [shared](AppHost& app) -> Result<void> {
                      (void)app.manage(std::make_shared<State>(*shared));
                      return {};
                    },
                .commands = [commands](Invocation& invocation) { return commands->dispatch(invocation); }};
}

// Awaits nothing itself. A missing state is logged here and the coroutine then completes normally,
// so the blocking variant does not log it a second time.
runtime::Awaitable<void> register_app_version(host::AppHost& app) {
  auto state = app.registry().try_state<AnalyticsPluginState>();
  if (!state) {
    log::warn(kAnalyticsLogTarget, "failed to register App Version mixpanel super property: {}",
              "the analytics plugin's state is not registered");
    co_return;
  }
  state->register_super_properties(json::Object{{std::string(kAppVersionProperty), std::string(kAppVersion)}});
  co_return;
}

void register_app_version_blocking(host::AppHost& app, std::chrono::milliseconds limit) {
  auto waited = app.runtime().block_on(runtime::timeout(limit, register_app_version(app)));
  // Folds two layers into one outcome: an error of the wait itself is taken over, otherwise the
  // inner result is used, so the one warning below covers either.
  Result<void> outcome = waited ? std::move(*waited) : Result<void>(std::unexpected(waited.error()));
  if (!outcome) {
    log::warn(kAnalyticsLogTarget, "failed to register App Version mixpanel super property: {}",
              outcome.error().message());
  }
}

}  // namespace tolvex::core
