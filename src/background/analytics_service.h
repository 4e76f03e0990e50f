// background/analytics_service: the analytics event queue, the service that stamps
// and queues events, the background consumer that drains the queue into the
// analytics client, the direct path that bypasses the queue, and the client
// that posts event batches to the analytics ingest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/analytics_opt_in.h"
#include "core/analytics.h"
#include "core/background_service.h"
#include "json/value.h"
#include "net/http_client.h"
#include "runtime/executor.h"

namespace tolvex::backend {
class OnlineStatusService;
}
namespace tolvex::core {
class AnalyticsPluginState;
class AppSettingsService;
class CurrentUser;
}  // namespace tolvex::core

namespace tolvex::background {

inline constexpr std::string_view kMixpanelQueueTarget = "tolvex_desktop::mixpanel::mixpanel_queue";
inline constexpr std::string_view kMixpanelExtTarget = "tolvex_desktop::mixpanel::mixpanel_ext";

// Set to exactly "true" (no trimming, case-sensitive), analytics is off for
// the whole process whatever the user's setting says.
inline constexpr std::string_view kAnalyticsSwitch = "TOLVEX_DISABLE_ANALYTICS";

// The path below the analytics ingest base URL that takes event batches.
inline constexpr std::string_view kAnalyticsEventsPath = "/events";

// The queue's capacity at set-up, and the most events one drain takes.
inline constexpr std::size_t kMixpanelQueueCapacity = 10'000;
inline constexpr std::size_t kMixpanelDrainMax = 50;

// An event's tags; each is sent as its text.
enum class MixpanelTag : std::uint8_t { Automation = 0, Interaction = 1, Shell = 2, View = 3 };

// "Automation", "Interaction", "TolvexHost" (the desktop shell), "View".
[[nodiscard]] std::string_view tag_text(MixpanelTag tag) noexcept;

// The tags every event raised by native code carries, in this order.
inline constexpr MixpanelTag kNativeTags[] = {MixpanelTag::Automation, MixpanelTag::Shell};

// One queued event: its name and properties.
struct QueuedMixpanelEvent {
  std::string name;
  json::Object properties;
};

// Takes the events of one drain; called at most once per drain.
using MixpanelSendAction = std::function<void(std::vector<QueuedMixpanelEvent> events)>;

// The bounded, in-memory event queue: many producers, one consumer. Enqueuing
// never waits: a full queue drops the event.
//
// Threading: any thread.
//
//   auto queue = MixpanelEventQueue::create(kMixpanelQueueCapacity);
//   (*queue)->enqueue({"desktop_meeting_detected", {}});
class MixpanelEventQueue {
 public:
  // Refuses a capacity of 0 ("the analytics queue needs a capacity above 0").
  [[nodiscard]] static Result<std::shared_ptr<MixpanelEventQueue>> create(std::size_t capacity);

  // True when queued. A full queue logs at warning level "Mixpanel queue
  // full, dropping event", a closed one "Mixpanel queue closed, dropping
  // event"; both discard the event.
  bool enqueue(QueuedMixpanelEvent event);

  // Takes up to `max` events without waiting: with `enabled` they go, as one
  // batch, to `send` (not called when nothing was taken); without it they are
  // discarded. Enabled and offline takes nothing: the events wait for a tick
  // when the program is online. Answers the number taken.
  std::size_t drain(std::size_t max, bool enabled, bool online, const MixpanelSendAction& send);

  // Later enqueues are refused; the queued events are dropped.
  void close();
  [[nodiscard]] std::size_t size() const;

 private:
  explicit MixpanelEventQueue(std::size_t capacity) : capacity_(capacity) {}

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards events_ and closed_
  std::deque<QueuedMixpanelEvent> events_;
  bool closed_ = false;
  std::mutex drain_mutex_;  // one drain at a time
};

// The analytics client: posts event batches to <analytics base URL>/events as
// {"token","events":[{"event","properties"}]}. Each event's properties are
// its own, then the super properties it does not set itself, then
// "distinct_id": the identified user (the web UI's identify), else the
// signed-in user's id. With an empty token nothing is sent and the result is
// success.
//
// Threading: any thread; `send` is awaited from a task of the runtime.
//
//   auto sent = co_await client->send(events);
class AnalyticsClient {
 public:
  // `user` may be null (no fallback distinct id).
  AnalyticsClient(std::shared_ptr<core::AnalyticsPluginState> plugin, std::shared_ptr<const core::CurrentUser> user);

  // Errors: "no distinct id: no user is identified or signed in", "failed to
  // send analytics events: <transport error>" and "failed to send analytics
  // events: <status text>" for an answer other than 200.
  [[nodiscard]] runtime::Awaitable<Result<void>> send(std::vector<QueuedMixpanelEvent> events) const;

  // The body `send` posts (for the benchmark and the tests).
  [[nodiscard]] Result<std::string> encode(std::span<const QueuedMixpanelEvent> events) const;

  [[nodiscard]] const std::shared_ptr<core::AnalyticsPluginState>& plugin() const noexcept { return plugin_; }

 private:
  std::shared_ptr<core::AnalyticsPluginState> plugin_;
  std::shared_ptr<const core::CurrentUser> user_;
  net::HttpClient http_;
};

// The analytics switch and the user's setting: false when the switch is
// "true", without settings, or when they cannot be read; else the setting
// `mixpanel_enabled`.
[[nodiscard]] bool is_mixpanel_enabled(core::AppSettingsService* settings);

// The web UI's analytics opt-in over the settings: is_mixpanel_enabled, and
// `mixpanel_enabled` written through set_app_setting (a failed write is not
// looked at: the setting's own service reports it).
class SettingsAnalyticsOptIn final : public core::AnalyticsOptIn {
 public:
  explicit SettingsAnalyticsOptIn(std::shared_ptr<core::AppSettingsService> settings)
      : settings_(std::move(settings)) {}
  [[nodiscard]] bool is_enabled() override { return is_mixpanel_enabled(settings_.get()); }
  void set_enabled(bool enabled) override;

 private:
  std::shared_ptr<core::AppSettingsService> settings_;
};

// Stamps and queues events; registered as itself and as the core's analytics
// service, whose `track` is the native path: the tags [Automation, Shell].
//
// Threading: any thread; never waits, never fails towards the caller.
//
//   service->track("desktop_meeting_detected", kNativeTags, json::Object{{"platform", "zoom"}});
//   service->track_untagged("ui_clicked", std::nullopt);   // the web UI's track command
class MixpanelService final : public core::Analytics {
 public:
  MixpanelService(std::shared_ptr<MixpanelEventQueue> queue, std::shared_ptr<backend::OnlineStatusService> online);

  // Sets "time" (whole seconds since the epoch, UTC), "online_status"
  // ("Online"/"Offline") and "tags" after the caller's properties (a caller
  // key of the same name is replaced in its place), then queues the event.
  void track(std::string_view name, std::span<const MixpanelTag> tags, std::optional<json::Object> properties);
  // The same without "tags".
  void track_untagged(std::string name, std::optional<json::Object> properties);

  // core::Analytics: tags [Automation, Shell]; properties that are not an
  // object are dropped in favour of an empty one.
  void track(std::string_view event, std::optional<json::Value> properties) override;

 private:
  void queue(std::string name, std::optional<json::Object> properties, std::optional<std::span<const MixpanelTag>> tags);

  std::shared_ptr<MixpanelEventQueue> queue_;
  std::shared_ptr<backend::OnlineStatusService> online_;
};

// Tracks through `service`; null logs at warning level "Mixpanel service
// unavailable, dropping event '<name>'".
void track_mixpanel_event(MixpanelService* service, std::string_view name, std::span<const MixpanelTag> tags,
                          std::optional<json::Object> properties = std::nullopt);

// What the direct path needs.
struct DirectAnalyticsNeighbours {
  runtime::Runtime& runtime;
  std::shared_ptr<core::AppSettingsService> settings;  // null: analytics is off
  std::shared_ptr<AnalyticsClient> client;
};

// The direct path: when is_mixpanel_enabled is false logs at info level
// "Mixpanel disabled, dropping direct event '<name>'" and drops the event.
// Otherwise sets "time" and "tags" (an empty array for no tags; no
// "online_status") and starts a task that registers the "App Version" super
// property and sends the event alone; a failed send logs at warning level
// "failed to send direct mixpanel event: <error>". Returns at once; the
// returned task (none when dropped) may be dropped too.
std::optional<runtime::Task<void>> track_direct_mixpanel_event(const DirectAnalyticsNeighbours& n, std::string_view name,
                                                              std::span<const MixpanelTag> tags,
                                                              std::optional<json::Object> properties = std::nullopt);

// The core's analytics service of the minimal instance, where no queue runs:
// every event takes the direct path with the native tags.
class DirectMixpanel final : public core::Analytics {
 public:
  explicit DirectMixpanel(DirectAnalyticsNeighbours neighbours) : n_(std::move(neighbours)) {}
  void track(std::string_view event, std::optional<json::Value> properties) override;

 private:
  DirectAnalyticsNeighbours n_;
};

// The core's analytics service for a neighbour built before the analytics
// (the updater, made with its plugin): it passes each event to the service
// connected later, the queued one of the full instance or the direct one of
// the minimal instance; until then the event is dropped with the analytics
// warning. Thread-safe.
class AnalyticsRelay final : public core::Analytics {
 public:
  void connect(std::shared_ptr<core::Analytics> target);
  void track(std::string_view event, std::optional<json::Value> properties) override;

 private:
  std::mutex mutex_;  // guards target_
  std::shared_ptr<core::Analytics> target_;
};

// The always-run consumer "mixpanel_queue_consumer": every 5 s (first tick at
// once) reads the online flag and is_mixpanel_enabled (on the blocking pool)
// and drains up to 50 events; each drain's batch is sent by a task of its
// own, one POST, whose failure is neither logged nor retried.
class MixpanelQueueConsumer final : public core::BackgroundService {
 public:
  struct Neighbours {
    runtime::Runtime& runtime;
    std::shared_ptr<MixpanelEventQueue> queue;
    std::shared_ptr<backend::OnlineStatusService> online;
    std::shared_ptr<core::AppSettingsService> settings;  // null: analytics is off
    std::shared_ptr<AnalyticsClient> client;
  };
  explicit MixpanelQueueConsumer(Neighbours neighbours) : n_(std::move(neighbours)) {}

  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return false; }

  // One tick (the loop's body).
  [[nodiscard]] runtime::Awaitable<void> tick();

 private:
  // The tick over neighbours the caller keeps alive until it completes.
  static runtime::Awaitable<void> consume(const Neighbours& n);

  Neighbours n_;
};

}  // namespace tolvex::background
