/*
 * Connects command names to coroutines that each forward to one core function and hand its result
 * back unchanged. For each command, args(...) describes where the inputs come from, a registered
 * service or a named argument of the call, and the lambda receives them in that same order. No
 * body awaits anything, so once started it runs its store work through to the end. The names and
 * argument keys are the contract with the web UI and must change on both sides together.
 */
#include "core/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/app_state.h"
#include "core/onboarding.h"
#include "runtime/executor.h"

namespace tolvex::core {

namespace {
using host::args;
using host::Optional;
using host::Required;
using host::Service;
using records::OnboardingStep;
using records::UserMetadata;

// Descriptors used by several commands are shared, so that an argument such as `userId` keeps one
// spelling and one type throughout.
constexpr Service<AppSettingsService> kSettings{"appSettingsService"};
constexpr Service<host::Stores> kStores{"stores"};
constexpr Required<std::uint64_t> kUserId{"userId"};
}  // namespace

// The lambdas capture nothing, so the registered commands depend on no local of this function.
void add_core_commands(host::Commands& commands) {
  // Parameters are taken by value so that the coroutine's frame owns them; the shared_ptr keeps
  // the service alive until the body has ended.
  commands.task("get_app_settings", args(kSettings),
                [](std::shared_ptr<AppSettingsService> s) -> runtime::Awaitable<Result<records::AppSettings>> {
                  co_return s->get_app_settings();
                });
  // The value stays plain JSON here, so the binding does not turn away one of the wrong kind for
  // its key.
  commands.task("set_app_setting", args(kSettings, Required<std::string>{"key"}, Required<json::Value>{"value"}),
                [](std::shared_ptr<AppSettingsService> s, std::string key,
                   json::Value value) -> runtime::Awaitable<Result<void>> { co_return s->set_app_setting(key, value); });
  commands.task("get_persisted_settings", args(kSettings),
                [](std::shared_ptr<AppSettingsService> s) -> runtime::Awaitable<Result<records::PersistedAppSettings>> {
                  co_return s->get_persisted_settings();
                });
  commands.task("set_persisted_settings", args(kSettings, Required<records::PersistedAppSettings>{"settings"}),
                [](std::shared_ptr<AppSettingsService> s,
                   records::PersistedAppSettings settings) -> runtime::Awaitable<Result<void>> {
                  co_return s->set_persisted_settings(settings);
                });
  // The answer is a bare optional and not a Result: an absent key and a store that does not open
  // look the same to the UI.
  commands.task("get_app_state_value",
                args(Service<PersistedDesktopAppState>{"appState"}, Required<std::string>{"key"}),
                [](std::shared_ptr<PersistedDesktopAppState> state,
                   std::string key) -> runtime::Awaitable<std::optional<json::Value>> {
                  co_return state->get_value(key);
                });
  // This read changes state: after an answer of true the flag is stored as false, so a repeated
  // call answers false until the updater sets it again.
  commands.task("cmd_take_forced_update_restore", args(Service<PersistedDesktopAppState>{"appState"}),
                [](std::shared_ptr<PersistedDesktopAppState> state) -> runtime::Awaitable<bool> {
                  co_return take_forced_update_restore_pending(*state);
                });
  commands.task("get_user_metadata", args(kStores, kUserId),
                [](std::shared_ptr<host::Stores> stores, std::uint64_t id) -> runtime::Awaitable<Result<UserMetadata>> {
                  co_return get_user_metadata(*stores, id);
                });
  // There is no `userId` argument, so whatever tells whose record this is has to be in the
  // metadata itself.
  commands.task("set_user_metadata", args(kStores, Required<UserMetadata>{"metadata"}),
                [](std::shared_ptr<host::Stores> stores, UserMetadata metadata) -> runtime::Awaitable<Result<void>> {
                  co_return set_user_metadata(*stores, metadata);
                });
  // Like the other onboarding changes below, this answers with UserMetadata, which saves the UI a
  // second read; set_user_metadata reports only success or an error.
  commands.task("sync_enabled_steps",
                args(kStores, kUserId, Required<std::vector<OnboardingStep>>{"enabledSteps"}),
                [](std::shared_ptr<host::Stores> stores, std::uint64_t id,
                   std::vector<OnboardingStep> steps) -> runtime::Awaitable<Result<UserMetadata>> {
                  co_return sync_enabled_steps(*stores, id, std::move(steps));
                });
  commands.task("complete_onboarding_step", args(kStores, kUserId, Required<OnboardingStep>{"step"}),
                [](std::shared_ptr<host::Stores> stores, std::uint64_t id,
                   OnboardingStep step) -> runtime::Awaitable<Result<UserMetadata>> {
                  co_return complete_onboarding_step(*stores, id, step);
                });
  commands.task("reset_onboarding_progress", args(kStores, kUserId),
                [](std::shared_ptr<host::Stores> stores, std::uint64_t id) -> runtime::Awaitable<Result<UserMetadata>> {
                  co_return reset_onboarding_progress(*stores, id);
                });
  // `step` may be null here, unlike in complete_onboarding_step, and is passed on as an empty
  // optional.
  commands.task("set_current_onboarding_step", args(kStores, kUserId, Optional<OnboardingStep>{"step"}),
                [](std::shared_ptr<host::Stores> stores, std::uint64_t id,
                   std::optional<OnboardingStep> step) -> runtime::Awaitable<Result<UserMetadata>> {
                  co_return set_current_onboarding_step(*stores, id, step);
                });
  commands.task("cmd_reconcile_onboarding_arm", args(kStores, kUserId, Required<std::string>{"currentArm"}),
                [](std::shared_ptr<host::Stores> stores, std::uint64_t id,
                   std::string arm) -> runtime::Awaitable<Result<UserMetadata>> {
                  co_return reconcile_onboarding_arm(*stores, id, std::move(arm));
                });
}

}  // namespace tolvex::core
