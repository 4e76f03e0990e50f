/*
 * Carries analytics events to an HTTP ingest along two routes. On the queued route events are
 * stamped, put in a bounded queue and taken out in batches by a periodic consumer, which starts
 * one sending task per batch; on the direct route an event is stamped and sent at once by its own
 * task. Both end in the same client type, which adds the shared properties and the user's id just
 * before posting. Queued events are accepted whatever the setting and discarded when drained,
 * while the direct route checks the setting first.
 */
#include "background/analytics_service.h"

#include <chrono>
#include <utility>

#include "backend/online_status.h"
#include "core/analytics_plugin.h"
#include "core/app_settings.h"
#include "core/current_user.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/paths.h"
#include "runtime/clock.h"
#include "tolvex/tier.h"

namespace tolvex::background {

namespace {

using namespace std::chrono_literals;

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime::clock().utc_now().time_since_epoch()).count();
}

json::Array tag_array(std::span<const MixpanelTag> tags) {
  json::Array out;
  for (MixpanelTag tag : tags) out.emplace_back(tag_text(tag));
  return out;
}

// A missing value and one that is not an object, such as a string or an array, both give an empty
// object; an object is moved out, not copied.
json::Object properties_or_empty(std::optional<json::Value> properties) {
  if (properties) {
    if (json::Object* object = properties->as_object(); object != nullptr) return std::move(*object);
  }
  return {};
}

}  // namespace

std::string_view tag_text(MixpanelTag tag) noexcept {
  switch (tag) {
    case MixpanelTag::Automation:
      return "Automation";
    case MixpanelTag::Interaction:
      return "Interaction";
    case MixpanelTag::Shell:
      return "TolvexHost";
    case MixpanelTag::View:
      return "View";
  }
  return "Automation";
}

// --- queue ---

Result<std::shared_ptr<MixpanelEventQueue>> MixpanelEventQueue::create(std::size_t capacity) {
  if (capacity == 0) return fail("the analytics queue needs a capacity above 0");
  return std::shared_ptr<MixpanelEventQueue>(new MixpanelEventQueue(capacity));
}

// The reason for a refusal is copied out under the lock and logged after it is released, so a slow
// log write does not hold up other producers or the consumer.
bool MixpanelEventQueue::enqueue(QueuedMixpanelEvent event) {
  bool closed = false;
  {
    const std::lock_guard lock(mutex_);
    if (!closed_ && events_.size() < capacity_) {
      events_.push_back(std::move(event));
      return true;
    }
    closed = closed_;
  }
  if (closed) {
    log::warn(kMixpanelQueueTarget, "Mixpanel queue closed, dropping event");
  } else {
    log::warn(kMixpanelQueueTarget, "Mixpanel queue full, dropping event");
  }
  return false;
}

std::size_t MixpanelEventQueue::drain(std::size_t max, bool enabled, bool online, const MixpanelSendAction& send) {
  // Checked before any lock is taken. With analytics disabled the drain goes on even offline, so
  // unwanted events are cleared instead of filling the queue.
  if (enabled && !online) return 0;
  // Held until send returns, so batches are handed over in queue order; send must therefore not
  // call drain on the same queue. mutex_ is released before send, so producers can enqueue
  // meanwhile.
  const std::lock_guard drain_lock(drain_mutex_);
  std::vector<QueuedMixpanelEvent> taken;
  {
    const std::lock_guard lock(mutex_);
    // Oldest first: with max 50, 120 waiting events leave in drains of 50, 50 and 20.
    while (taken.size() < max && !events_.empty()) {
      taken.push_back(std::move(events_.front()));
      events_.pop_front();
    }
  }
  const std::size_t count = taken.size();
  if (enabled && count > 0 && send) send(std::move(taken));
  return count;
}

void MixpanelEventQueue::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

std::size_t MixpanelEventQueue::size() const {
  const std::lock_guard lock(mutex_);
  return events_.size();
}

// --- client ---

AnalyticsClient::AnalyticsClient(std::shared_ptr<core::AnalyticsPluginState> plugin,
                                 std::shared_ptr<const core::CurrentUser> user)
    : plugin_(std::move(plugin)),
      user_(std::move(user)),
      http_(net::HttpClient::Options{.total_timeout = 30s, .connect_timeout = 10s}) {}

Result<std::string> AnalyticsClient::encode(std::span<const QueuedMixpanelEvent> events) const {
  std::optional<std::string> distinct_id = plugin_->distinct_id();
  if (!distinct_id && user_) {
    if (auto user = user_->current_user()) distinct_id = user->id;
  }
  if (!distinct_id) return fail("no distinct id: no user is identified or signed in");
  // Read once, so the events of a batch share one set of super properties. Each event's properties
  // are copied below because the span is read-only.
  const json::Object super_properties = plugin_->super_properties();
  json::Array batch;
  batch.reserve(events.size());
  for (const QueuedMixpanelEvent& event : events) {
    json::Object properties = event.properties;
    for (const auto& [key, value] : super_properties) {
      if (!properties.contains(key)) properties.set(key, value);
    }
    // Set last and without a contains check, so it replaces a distinct_id that came from the event
    // or the super properties.
    properties.set("distinct_id", *distinct_id);
    batch.emplace_back(json::Object{{"event", event.name}, {"properties", std::move(properties)}});
  }
  return json::to_string(json::Value(json::Object{{"token", plugin_->config().token}, {"events", std::move(batch)}}));
}

runtime::Awaitable<Result<void>> AnalyticsClient::send(std::vector<QueuedMixpanelEvent> events) const {
  // Tested before encode, so a program without a token gets success here and not the missing-id
  // error when nobody is signed in.
  if (plugin_->config().token.empty() || events.empty()) co_return Result<void>();
  auto body = encode(events);
  if (!body) co_return std::unexpected(body.error());
  net::Request request{
      .method = "POST",
      .url = plugin_->config().base_url + std::string(kAnalyticsEventsPath),
      .headers = {{"Content-Type", "application/json"}},
      .body = net::RequestBody::bytes(std::move(*body)),
  };
  auto sending = http_.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(response.error().with_context("failed to send analytics events"));
  auto drained = co_await response->body.read_all();
  // Only 200 counts as delivered; another success status such as 202 or 204 is returned as a
  // failure too.
  if (response->status != 200) co_return fail("failed to send analytics events: " + response->status_text());
  co_return Result<void>();
}

// --- switch and setting ---

bool is_mixpanel_enabled(core::AppSettingsService* settings) {
  if (platform::environment_variable(kAnalyticsSwitch) == std::optional<std::string>("true")) return false;
  if (settings == nullptr) return false;
  auto current = settings->get_app_settings();
  return current && current->settings.mixpanel_enabled;
}

void SettingsAnalyticsOptIn::set_enabled(bool enabled) {
  if (settings_) (void)settings_->set_app_setting("mixpanel_enabled", json::Value(enabled));
}

// --- service ---

MixpanelService::MixpanelService(std::shared_ptr<MixpanelEventQueue> queue,
                                 std::shared_ptr<backend::OnlineStatusService> online)
    : queue_(std::move(queue)), online_(std::move(online)) {}

// The stamps record the moment of queuing: an event that waits out ten offline minutes keeps its
// original time and the status Offline. A null online service also gives Offline. An engaged but
// empty tags span writes an empty array, while nullopt leaves a caller's own tags key untouched.
void MixpanelService::queue(std::string name, std::optional<json::Object> properties,
                            std::optional<std::span<const MixpanelTag>> tags) {
  json::Object stamped = properties ? std::move(*properties) : json::Object{};
  stamped.set("time", unix_seconds_now());
  stamped.set("online_status", online_ && online_->online() ? "Online" : "Offline");
  if (tags) stamped.set("tags", tag_array(*tags));
  (void)queue_->enqueue({std::move(name), std::move(stamped)});
}

void MixpanelService::track(std::string_view name, std::span<const MixpanelTag> tags,
                            std::optional<json::Object> properties) {
  queue(std::string(name), std::move(properties), tags);
}

void MixpanelService::track_untagged(std::string name, std::optional<json::Object> properties) {
  queue(std::move(name), std::move(properties), std::nullopt);
}

void MixpanelService::track(std::string_view event, std::optional<json::Value> properties) {
  track(event, kNativeTags, properties_or_empty(std::move(properties)));
}

void track_mixpanel_event(MixpanelService* service, std::string_view name, std::span<const MixpanelTag> tags,
                          std::optional<json::Object> properties) {
  if (service == nullptr) {
    log::warn(core::kAnalyticsLogTarget, "Mixpanel service unavailable, dropping event '{}'", name);
    return;
  }
  service->track(name, tags, std::move(properties));
}

// --- direct path ---

namespace {

// Takes both parameters by value so the task's frame owns them after the caller has returned. The
// super property is registered before the send because encode reads the set while building the
// body.
runtime::Awaitable<void> send_direct_event(std::shared_ptr<AnalyticsClient> client, QueuedMixpanelEvent event) {
  client->plugin()->register_super_properties(json::Object{{"App Version", std::string(kAppVersion)}});
  std::vector<QueuedMixpanelEvent> one;
  one.push_back(std::move(event));
  auto sending = client->send(std::move(one));
  if (auto sent = co_await std::move(sending); !sent) {
    log::warn(kMixpanelExtTarget, "failed to send direct mixpanel event: {}", sent.error().message());
  }
}

}  // namespace

std::optional<runtime::Task<void>> track_direct_mixpanel_event(const DirectAnalyticsNeighbours& n, std::string_view name,
                                                              std::span<const MixpanelTag> tags,
                                                              std::optional<json::Object> properties) {
  // The setting is read on the calling thread here, whereas the consumer moves that read to the
  // blocking pool. A null client takes the same exit as a disabled setting.
  if (!n.client || !is_mixpanel_enabled(n.settings.get())) {
    log::info(kMixpanelExtTarget, "Mixpanel disabled, dropping direct event '{}'", name);
    return std::nullopt;
  }
  json::Object stamped = properties ? std::move(*properties) : json::Object{};
  stamped.set("time", unix_seconds_now());
  stamped.set("tags", tag_array(tags));
  return n.runtime.spawn(send_direct_event(n.client, {std::string(name), std::move(stamped)}));
}

void DirectMixpanel::track(std::string_view event, std::optional<json::Value> properties) {
  (void)track_direct_mixpanel_event(n_, event, kNativeTags, properties_or_empty(std::move(properties)));
}

void AnalyticsRelay::connect(std::shared_ptr<core::Analytics> target) {
  const std::lock_guard lock(mutex_);
  target_ = std::move(target);
}

// The target is copied under the lock and called outside it, so a slow track does not block
// connect, and the copy keeps the target alive if connect replaces it during the call.
void AnalyticsRelay::track(std::string_view event, std::optional<json::Value> properties) {
  std::shared_ptr<core::Analytics> target;
  {
    const std::lock_guard lock(mutex_);
    target = target_;
  }
  core::track_event(target, event, std::move(properties));
}

// --- consumer ---

namespace {

runtime::Awaitable<void> send_batch(std::shared_ptr<AnalyticsClient> client, std::vector<QueuedMixpanelEvent> events) {
  // A failed queued send is dropped without a line.
  auto sending = client->send(std::move(events));
  (void)co_await std::move(sending);
}

}  // namespace

// The loop shares a copy of the neighbours, so it does not depend on this consumer staying alive;
// the runtime is held by reference and must outlast the loop.
void MixpanelQueueConsumer::start(std::stop_token stop) {
  auto n = std::make_shared<Neighbours>(n_);
  (void)core::spawn_background_service(n_.runtime, "mixpanel_queue_consumer", std::chrono::seconds(5), std::move(stop),
                                       [n] { return consume(*n); });
}

runtime::Awaitable<void> MixpanelQueueConsumer::tick() { return consume(n_); }

runtime::Awaitable<void> MixpanelQueueConsumer::consume(const Neighbours& n) {
  const bool online = n.online && n.online->online();
  auto settings = n.settings;
  auto read_enabled = [settings] { return is_mixpanel_enabled(settings.get()); };
  auto reading = runtime::spawn_blocking(std::move(read_enabled));
  const bool enabled = co_await std::move(reading);
  auto client = n.client;
  runtime::Runtime& rt = n.runtime;
  // A missing client counts as disabled, so events are discarded and do not pile up. The batch
  // goes to a spawned task, so the tick ends without waiting for the POST.
  n.queue->drain(kMixpanelDrainMax, enabled && client != nullptr, online,
                 [&rt, client](std::vector<QueuedMixpanelEvent> events) {
                   (void)rt.spawn(send_batch(client, std::move(events)));
                 });
}

}  // namespace tolvex::background
