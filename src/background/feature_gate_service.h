// background/feature_gate_service: the feature-gate service of the signed-in user
// and its client, which speaks the gate service's protocol: values fetched
// per user (POST <base>/initialize with the client key and the tier) and kept
// per user id, exposures sent in batches (POST <base>/exposures).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/feature_gates.h"
#include "json/value.h"
#include "net/http_client.h"
#include "records/api_user.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace tolvex::core {
class CurrentUser;
}

namespace tolvex::background {

inline constexpr std::string_view kStatsigLogTarget = "tolvex_desktop::services::statsig::statsig_service";

// The part of the signed-in user the gate service sees.
struct StatsigIdentity {
  std::string user_id;               // empty when no user is known
  std::optional<std::string> email;  // absent when the user has none
  friend bool operator==(const StatsigIdentity&, const StatsigIdentity&) = default;
};

// The evaluation user: {"user_id", "email" (when present), "app_version"}.
[[nodiscard]] json::Object build_statsig_user(const StatsigIdentity& identity);

// The gate service's client. Values are fetched per user and cached under the
// user id; a check never waits: for a user whose values are not cached yet it
// answers from nothing (false) and starts one fetch of them; after a failed
// fetch the next one waits kGateRefetchDelay, so a gate service that is down
// is not asked at every check. Exposures are
// queued and sent by one task at a time, each POST taking all that queued
// meanwhile.
//
// Threading: any thread; the lock is held only to read or change the cache
// and the queue, never across a request.
//
//   GateClient client(rt, {.base_url = config.feature_gate_base_url, .client_key = key, .tier = "production"});
//   co_await client.initialize(identity);
//   bool on = client.check_gate(identity, "desktop_ax_diarization", true);
inline constexpr std::chrono::seconds kGateRefetchDelay{60};

class GateClient : public std::enable_shared_from_this<GateClient> {
 public:
  struct Config {
    std::string base_url;
    std::string client_key;  // never logged
    std::string tier;        // "development", "staging", "production"
  };
  GateClient(runtime::Runtime& runtime, Config config);

  // Fetches and caches the user's values. Errors: "failed to initialize
  // feature gates: <transport error or status text>", or the answer's shape.
  [[nodiscard]] runtime::Awaitable<Result<void>> initialize(StatsigIdentity identity);

  // The gate's cached value (false when unknown); with `log_exposure` the
  // exposure is queued.
  [[nodiscard]] bool check_gate(const StatsigIdentity& identity, std::string_view gate, bool log_exposure);
  // The experiment's cached parameters, none when unknown. Logs no exposure.
  [[nodiscard]] std::optional<json::Object> experiment(const StatsigIdentity& identity, std::string_view name);
  // The experiment's boolean parameter "in_experiment" as `experiment` has
  // it (false when unknown, missing or not a boolean), read under the lock
  // without copying the parameters.
  [[nodiscard]] bool in_experiment(const StatsigIdentity& identity, std::string_view name);
  void log_experiment_exposure(const StatsigIdentity& identity, std::string_view experiment);
  [[nodiscard]] bool has_values_for(const std::string& user_id) const;
  // The user's last fetch failed and no other is on its way.
  [[nodiscard]] bool fetch_failed_for(const std::string& user_id) const;
  // Told after each fetch whose values were stored; listeners stay.
  void on_values_changed(std::function<void()> listener);

 private:
  struct Values {
    json::Object gates;
    json::Object experiments;
  };
  void ensure_values(const StatsigIdentity& identity);
  void queue_exposure(json::Object exposure);
  [[nodiscard]] static runtime::Awaitable<void> send_exposures(std::shared_ptr<GateClient> self);

  runtime::Runtime& runtime_;
  const Config config_;
  net::HttpClient http_;
  mutable std::mutex mutex_;  // guards every member below
  std::map<std::string, Values> values_;
  std::set<std::string> fetching_;
  std::map<std::string, runtime::Instant> failed_at_;  // the last failed fetch per user id
  std::vector<json::Value> exposures_;
  bool sending_ = false;
  std::vector<std::shared_ptr<const std::function<void()>>> changed_listeners_;
};

// Waits at most 5 s for a signed-in user.
using UserWait = std::function<runtime::Awaitable<std::optional<records::ApiUser>>()>;

// The feature gates of the signed-in user, registered as itself and as the
// core's FeatureGates. Every answer asks the client anew with the current
// user, so a sign-in or out changes the next answers. The identity (id and
// e-mail) is kept between answers and made again only when the user no longer
// has it (`CurrentUser::has_identity`), so an answer copies no user record.
//
//   bool on = core::gate_is_on({"TOLVEX_DESKTOP_AX_DIARIZATION", "desktop_ax_diarization"}, gates.get());
class StatsigService final : public core::FeatureGates {
 public:
  StatsigService(std::shared_ptr<const core::CurrentUser> user, UserWait wait_for_user,
                 std::shared_ptr<GateClient> client);

  [[nodiscard]] StatsigIdentity cached_identity() const;
  [[nodiscard]] bool check_gate(std::string_view gate) override;
  [[nodiscard]] bool is_in_experiment(std::string_view experiment) override;
  void log_experiment_exposure(std::string_view experiment) override;
  // A known user answers at once without a line; otherwise logs at debug
  // "[Statsig] No user cached for '<name>'; awaiting user retrieval", waits
  // up to 5 s, and without a user then warns "[Statsig] User unavailable for
  // '<name>'; evaluating without user context". The resolved user's values
  // are fetched when not cached yet.
  [[nodiscard]] runtime::Awaitable<StatsigIdentity> resolve_identity(std::string name);
  runtime::Awaitable<void> resolve_user(std::string name) override;
  void on_values_changed(std::function<void()> listener) override { client_->on_values_changed(std::move(listener)); }

  [[nodiscard]] const std::shared_ptr<GateClient>& client() const noexcept { return client_; }

 private:
  // The current user's identity: the one kept while the user still has it.
  [[nodiscard]] std::shared_ptr<const StatsigIdentity> identity() const;

  std::shared_ptr<const core::CurrentUser> user_;
  UserWait wait_for_user_;
  std::shared_ptr<GateClient> client_;
  mutable std::mutex identity_mutex_;  // guards identity_
  mutable std::shared_ptr<const StatsigIdentity> identity_;
};

// The set-up's gate initialisation: fetches the values of `identity`, waiting
// on the calling (non-runtime) thread at most `limit`; a failure or the
// deadline is dropped without a line.
void initialize_gates_blocking(runtime::Runtime& runtime, const std::shared_ptr<GateClient>& client,
                               StatsigIdentity identity, std::chrono::milliseconds limit);

}  // namespace tolvex::background
