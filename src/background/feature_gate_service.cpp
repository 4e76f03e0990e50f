/*
 * Answers feature gates and experiments from values cached per user id, and reports which answers
 * were used. The client fetches the values over HTTP, in the background at the first check for a
 * user, so a check answers off until they arrive. Exposures go through a queue that a single
 * sender coroutine drains. The service sits on top and supplies the identity of the current user;
 * its resolve step waits for the user and the values before a gate is checked. The client's maps,
 * listeners and queue share one mutex, which is released before any request.
 */
#include "background/feature_gate_service.h"

#include <utility>

#include "core/current_user.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "runtime/timers.h"
#include "tolvex/tier.h"

namespace tolvex::background {

namespace {

using namespace std::chrono_literals;

// Without a user the default identity results; its id is a cache key like any other, so all checks
// without a user share one entry.
StatsigIdentity identity_of(const std::optional<records::ApiUser>& user) {
  if (!user) return {};
  return {.user_id = user->id, .email = user->email};
}

net::Request json_post(std::string url, const json::Object& body) {
  return net::Request{.method = "POST",
                      .url = std::move(url),
                      .headers = {{"Content-Type", "application/json"}},
                      .body = net::RequestBody::bytes(json::to_string(json::Value(body)))};
}

}  // namespace

// An absent email is left out of the object rather than sent as null.
json::Object build_statsig_user(const StatsigIdentity& identity) {
  json::Object user{{"user_id", identity.user_id}};
  if (identity.email) user.set("email", *identity.email);
  user.set("app_version", std::string(kAppVersion));
  return user;
}

// --- client ---

GateClient::GateClient(runtime::Runtime& runtime, Config config)
    : runtime_(runtime),
      config_(std::move(config)),
      http_(net::HttpClient::Options{.total_timeout = 10s, .connect_timeout = 5s}) {}

// Fetches and stores the values of one user, replacing earlier ones. It neither consults nor
// updates the fetching and failure records; `ensure_values` keeps those around its own call.
runtime::Awaitable<Result<void>> GateClient::initialize(StatsigIdentity identity) {
  const json::Object body{{"client_key", config_.client_key},
                          {"environment", json::Object{{"tier", config_.tier}}},
                          {"user", build_statsig_user(identity)}};
  auto sending = http_.send(json_post(config_.base_url + "/initialize", body));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(response.error().with_context("failed to initialize feature gates"));
  auto text = co_await response->body.read_all();
  // The status is tested before the result of the body read, so a refused request is reported by
  // its status even when its body could not be read.
  if (response->status != 200) co_return fail("failed to initialize feature gates: " + response->status_text());
  if (!text) co_return fail(text.error().with_context("failed to initialize feature gates"));
  auto parsed = json::parse(*text);
  // Text that does not parse, an answer that is no object and a missing member all end as null
  // pointers here and share the one error below.
  const json::Object* answer = parsed ? parsed->as_object() : nullptr;
  const json::Object* gates = answer != nullptr && answer->find("gates") ? answer->find("gates")->as_object() : nullptr;
  const json::Object* experiments =
      answer != nullptr && answer->find("experiments") ? answer->find("experiments")->as_object() : nullptr;
  if (gates == nullptr || experiments == nullptr) {
    co_return fail("failed to initialize feature gates: the answer has no \"gates\" and \"experiments\" objects");
  }
  std::vector<std::shared_ptr<const std::function<void()>>> listeners;
  {
    const std::lock_guard lock(mutex_);
    values_[identity.user_id] = Values{*gates, *experiments};
    // Copied under the lock and called after it is released, because a listener that checks a gate
    // takes the same mutex.
    listeners = changed_listeners_;
  }
  for (const auto& listener : listeners) (*listener)();
  co_return Result<void>();
}

void GateClient::on_values_changed(std::function<void()> listener) {
  const std::lock_guard lock(mutex_);
  changed_listeners_.push_back(std::make_shared<const std::function<void()>>(std::move(listener)));
}

bool GateClient::has_values_for(const std::string& user_id) const {
  const std::lock_guard lock(mutex_);
  return values_.contains(user_id);
}

bool GateClient::fetch_failed_for(const std::string& user_id) const {
  const std::lock_guard lock(mutex_);
  // The failure record stays during a retry, so the fetching set is tested too: a user whose
  // second attempt is running does not count as failed.
  return failed_at_.contains(user_id) && !fetching_.contains(user_id);
}

// Starts a fetch unless the user has values, one is already running, or the last one failed less
// than kGateRefetchDelay ago. No timer retries; the first check after the delay does.
void GateClient::ensure_values(const StatsigIdentity& identity) {
  {
    const std::lock_guard lock(mutex_);
    if (values_.contains(identity.user_id) || fetching_.contains(identity.user_id)) return;
    if (const auto failed = failed_at_.find(identity.user_id);
        failed != failed_at_.end() && runtime::clock().monotonic_now() - failed->second < kGateRefetchDelay) {
      return;
    }
    // Marked under the same lock as the tests above, so two simultaneous checks cannot both start
    // a fetch.
    fetching_.insert(identity.user_id);
  }
  auto self = shared_from_this();
  // The lambda captures nothing: client and identity are parameters, which the coroutine frame
  // keeps, while captures would end with the closure when this function returns.
  auto fetch = [](std::shared_ptr<GateClient> client, StatsigIdentity who) -> runtime::Awaitable<void> {
    auto initializing = client->initialize(who);
    const bool fetched = (co_await std::move(initializing)).has_value();
    const std::lock_guard lock(client->mutex_);
    // Both records change under one lock, so no check can see a failed user as neither fetching
    // nor failed and start again at once.
    client->fetching_.erase(who.user_id);
    if (fetched) {
      client->failed_at_.erase(who.user_id);
    } else {
      client->failed_at_[who.user_id] = runtime::clock().monotonic_now();
    }
  };
  (void)runtime_.spawn(fetch(std::move(self), identity));
}

// Answers false for missing values, an unknown gate and a value that is not a boolean alike. The
// exposure carries the answer given, including that false.
bool GateClient::check_gate(const StatsigIdentity& identity, std::string_view gate, bool log_exposure) {
  ensure_values(identity);
  bool value = false;
  {
    const std::lock_guard lock(mutex_);
    if (auto found = values_.find(identity.user_id); found != values_.end()) {
      if (const json::Value* v = found->second.gates.find(gate); v != nullptr && v->is_bool()) value = *v->as_bool();
    }
  }
  if (log_exposure) {
    queue_exposure(json::Object{
        {"kind", "gate"}, {"name", std::string(gate)}, {"value", value}, {"user", build_statsig_user(identity)}});
  }
  return value;
}

// Empty both while the values are still missing and when the experiment is unknown or no object.
// The result is a copy, so a later fetch cannot invalidate it.
std::optional<json::Object> GateClient::experiment(const StatsigIdentity& identity, std::string_view name) {
  ensure_values(identity);
  const std::lock_guard lock(mutex_);
  auto found = values_.find(identity.user_id);
  if (found == values_.end()) return std::nullopt;
  const json::Value* v = found->second.experiments.find(name);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return *v->as_object();
}

bool GateClient::in_experiment(const StatsigIdentity& identity, std::string_view name) {
  const auto flag = [](const Values& values, std::string_view experiment) {
    const json::Value* v = values.experiments.find(experiment);
    const json::Object* parameters = v != nullptr ? v->as_object() : nullptr;
    const json::Value* in = parameters != nullptr ? parameters->find("in_experiment") : nullptr;
    return in != nullptr && in->is_bool() && *in->as_bool();
  };
  {
    // Values cached already: `ensure_values` would do nothing.
    const std::lock_guard lock(mutex_);
    if (auto found = values_.find(identity.user_id); found != values_.end()) return flag(found->second, name);
  }
  // Nothing was cached: start the fetch, then look again in case the values arrived in between.
  ensure_values(identity);
  const std::lock_guard lock(mutex_);
  auto found = values_.find(identity.user_id);
  return found != values_.end() && flag(found->second, name);
}

void GateClient::log_experiment_exposure(const StatsigIdentity& identity, std::string_view experiment) {
  queue_exposure(json::Object{{"kind", "experiment"}, {"name", std::string(experiment)}, {"user", build_statsig_user(identity)}});
}

void GateClient::queue_exposure(json::Object exposure) {
  {
    const std::lock_guard lock(mutex_);
    exposures_.emplace_back(std::move(exposure));
    // A running sender will pick this entry up. If three exposures arrive while the first is being
    // posted, they wait here and leave together as the second batch.
    if (sending_) return;
    sending_ = true;
  }
  (void)runtime_.spawn(send_exposures(shared_from_this()));
}

runtime::Awaitable<void> GateClient::send_exposures(std::shared_ptr<GateClient> self) {
  for (;;) {
    std::vector<json::Value> batch;
    {
      const std::lock_guard lock(self->mutex_);
      if (self->exposures_.empty()) {
        // Cleared under the lock that found the queue empty, so an exposure added later sees false
        // and starts a new sender instead of being stranded.
        self->sending_ = false;
        co_return;
      }
      batch.swap(self->exposures_);
    }
    // A batch that cannot be sent is dropped: exposures are best effort.
    const json::Object body{{"client_key", self->config_.client_key}, {"exposures", json::Array(std::move(batch))}};
    auto sending = self->http_.send(json_post(self->config_.base_url + "/exposures", body));
    // The status is not examined, so a batch the server refuses is dropped as well.
    if (auto response = co_await std::move(sending)) (void)co_await response->body.read_all();
  }
}

// --- service ---

StatsigService::StatsigService(std::shared_ptr<const core::CurrentUser> user, UserWait wait_for_user,
                               std::shared_ptr<GateClient> client)
    : user_(std::move(user)), wait_for_user_(std::move(wait_for_user)), client_(std::move(client)) {}

// Reuses the kept identity while the user source still confirms its id and email, and rebuilds it
// otherwise. Without a user source the first one stays. Callers hold a shared pointer, so
// replacement does not affect an identity in use.
std::shared_ptr<const StatsigIdentity> StatsigService::identity() const {
  std::shared_ptr<const StatsigIdentity> kept;
  {
    const std::lock_guard lock(identity_mutex_);
    kept = identity_;
  }
  if (kept) {
    const std::optional<std::string_view> email =
        kept->email ? std::optional<std::string_view>(*kept->email) : std::nullopt;
    if (!user_ || user_->has_identity(kept->user_id, email)) return kept;
  }
  auto made = std::make_shared<const StatsigIdentity>(user_ ? identity_of(user_->current_user()) : StatsigIdentity{});
  const std::lock_guard lock(identity_mutex_);
  identity_ = made;
  return made;
}

StatsigIdentity StatsigService::cached_identity() const { return *identity(); }

// Every gate check through the service logs an exposure; `is_in_experiment` logs none and leaves
// that to `log_experiment_exposure`.
bool StatsigService::check_gate(std::string_view gate) { return client_->check_gate(*identity(), gate, true); }

bool StatsigService::is_in_experiment(std::string_view experiment) {
  return client_->in_experiment(*identity(), experiment);
}

void StatsigService::log_experiment_exposure(std::string_view experiment) {
  client_->log_experiment_exposure(*identity(), experiment);
}

runtime::Awaitable<StatsigIdentity> StatsigService::resolve_identity(std::string name) {
  std::optional<records::ApiUser> user;
  if (user_) user = user_->current_user();
  if (!user) {
    log::debug(kStatsigLogTarget, "[Statsig] No user cached for '{}'; awaiting user retrieval", name);
    if (wait_for_user_) {
      auto waiting = wait_for_user_();
      user = co_await std::move(waiting);
    }
    if (!user) {
      log::warn(kStatsigLogTarget, "[Statsig] User unavailable for '{}'; evaluating without user context", name);
      co_return StatsigIdentity{};
    }
  }
  // The caller checks a gate for this user next. A user known at once may
  // have no values yet (they are fetched at the first check for that user,
  // in the background), so they are awaited here as after a wait; otherwise
  // the check would answer off while the fetch is on its way.
  StatsigIdentity identity = identity_of(user);
  if (!client_->has_values_for(identity.user_id)) {
    // Calls `initialize` directly, so the delay after a failed fetch does not hold it back. The
    // result is ignored: on failure the identity is still returned and its gates read as off.
    auto initializing = client_->initialize(identity);
    (void)co_await std::move(initializing);
  }
  co_return identity;
}

runtime::Awaitable<void> StatsigService::resolve_user(std::string name) {
  auto resolving = resolve_identity(std::move(name));
  (void)co_await std::move(resolving);
}

// Blocks the calling thread so that later checks find values cached. A failure here leaves no
// failure record, so the next check may fetch at once.
void initialize_gates_blocking(runtime::Runtime& runtime, const std::shared_ptr<GateClient>& client,
                               StatsigIdentity identity, std::chrono::milliseconds limit) {
  // A failed initialisation, or one past the limit, leaves the gates off.
  (void)runtime.block_on(runtime::timeout(limit, client->initialize(std::move(identity))));
}

}  // namespace tolvex::background
