/*
 * Turns source samples into frames on a dedicated thread and spreads each frame over bounded
 * queues, which one runtime task per consumer drains. The thread steps until a stop is requested,
 * makes one final step and closes the routes; the end of its queue is what tells a consumer task
 * to flush and finish. The consumer list sits behind an async mutex that is held across awaits,
 * the routes behind a plain mutex that is held briefly. Where both are needed, the async one is
 * taken first.
 */
#include "audio/processor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/threads.h"
#include "runtime/timers.h"

namespace tolvex::audio {

namespace {

using FramePtr = std::shared_ptr<const ProcessedFrame>;
using namespace std::chrono_literals;

// The processor's step: one frame's worth of the process clock.
constexpr auto kStepInterval = kFrameDuration;
// Repeated drop and failure lines of one consumer: at most one per 10 s.
constexpr auto kRepeatLogInterval = 10s;
// At 10 ms a frame, 100 frames make one second of audio.
constexpr std::uint64_t kFramesPerProgress = 100;

// The processor thread's only wait, on the process clock.
void wait_step() { runtime::thread_sleep(kStepInterval); }

}  // namespace

// The processor thread's side of one consumer: its queue and drop count.
struct SharedAudioProcessor::Route {
  explicit Route(std::string consumer_name, runtime::Sender<FramePtr> tx)
      : name(std::move(consumer_name)), sender(std::move(tx)) {}

  // False when the frame was dropped because the queue was full.
  bool send(const FramePtr& frame) {
    std::lock_guard lock(mutex);
    // A closed route or channel counts as delivered, so frames made after a consumer has ended do
    // not add to its drop count.
    if (!sender) return true;
    auto r = sender->try_send(frame);
    if (r || r.error().kind == runtime::TrySendError<FramePtr>::Kind::Closed) return true;
    dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  void close() {
    std::lock_guard lock(mutex);
    // The route holds the channel's sender, so dropping it ends the queue. The mutex keeps that
    // from happening in the middle of a send.
    sender.reset();
  }

  const std::string name;
  std::mutex mutex;  // guards sender
  std::optional<runtime::Sender<FramePtr>> sender;
  std::atomic<std::uint64_t> dropped{0};
  // Used by the processor thread only.
  std::optional<runtime::Instant> last_drop_log;
  std::uint64_t dropped_at_last_log = 0;
};

struct SharedAudioProcessor::Entry {
  std::shared_ptr<AudioConsumer> consumer;
  std::shared_ptr<Route> route;
  runtime::Task<void> task;
  bool joined = false;
};

// The FrameProcessor's output on the processor thread: frames to the
// routes, events to the broadcast, progress to the listener.
class SharedAudioProcessor::Fanout final : public FrameProcessor::Output {
 public:
  explicit Fanout(SharedAudioProcessor& owner) : owner_(owner) {}

  void on_frame(FramePtr frame) override {
    {
      // Held over the whole loop, which stays short because a full queue makes `try_send` fail
      // instead of wait. The progress listener below is called after the lock is released.
      std::lock_guard lock(owner_.routes_mutex_);
      for (const auto& route : owner_.routes_) {
        if (!route->send(frame)) log_drop(*route);
      }
    }
    if (++frames_ % kFramesPerProgress == 0 && owner_.options_.progress) {
      owner_.options_.progress->on_pipeline_progress();
    }
  }

  void on_event(core::AudioPipelineEvent event) override {
    if (const auto* w = std::get_if<core::AudioPipelineEvent::Warning>(&event.value)) {
      log::warn(kProcessorLogTarget, "[SharedAudioProcessor] {}", w->message);
    } else if (const auto* e = std::get_if<core::AudioPipelineEvent::Error>(&event.value)) {
      log::error(kProcessorLogTarget, "[SharedAudioProcessor] {}", e->error);
    }
    // Moved last, because `w` and `e` point into the event.
    if (owner_.options_.events) owner_.options_.events->send(std::move(event));
  }

 private:
  // Calls within 10 s of the last line return before the two fields change, so their drops are
  // reported by the next one. If the first drop is logged at a total of 1 and the next line comes
  // at 251, it says 250 dropped, 251 in total.
  static void log_drop(Route& route) {
    const auto now = runtime::clock().monotonic_now();
    const std::uint64_t total = route.dropped.load(std::memory_order_relaxed);
    if (!route.last_drop_log) {
      log::warn(kProcessorLogTarget, "[SharedAudioProcessor] Consumer {} is not keeping up: frames are dropped",
                route.name);
    } else if (now - *route.last_drop_log >= kRepeatLogInterval) {
      log::warn(kProcessorLogTarget, "[SharedAudioProcessor] Consumer {} dropped {} frames ({} in total)", route.name,
                total - route.dropped_at_last_log, total);
    } else {
      return;
    }
    route.last_drop_log = now;
    route.dropped_at_last_log = total;
  }

  SharedAudioProcessor& owner_;
  std::uint64_t frames_ = 0;
};

namespace {

// Parameters are taken by value because the coroutine outlives the call that creates it. A failed
// frame is counted and skipped, so one failure neither ends the loop nor prevents the flush.
runtime::Awaitable<void> run_consumer(std::shared_ptr<AudioConsumer> consumer, std::string name,
                                      runtime::Receiver<FramePtr> rx) {
  std::optional<runtime::Instant> last_failure_log;
  std::uint64_t failures = 0;
  while (auto frame = co_await rx.recv()) {
    auto r = co_await consumer->process(**frame);
    if (r) continue;
    ++failures;
    const auto now = runtime::clock().monotonic_now();
    if (!last_failure_log || now - *last_failure_log >= kRepeatLogInterval) {
      log::warn(kProcessorLogTarget, "[SharedAudioProcessor] Consumer {} failed to process a frame ({} so far): {}",
                name, failures, r.error().message());
      last_failure_log = now;
    }
  }
  if (auto r = co_await consumer->flush(); !r) {
    log::warn(kProcessorLogTarget, "[SharedAudioProcessor] Consumer {} failed to flush: {}", name, r.error().message());
  }
}

}  // namespace

SharedAudioProcessor::SharedAudioProcessor(runtime::Runtime& rt, Options options, std::unique_ptr<FrameProcessor> core)
    : rt_(rt), options_(std::move(options)), core_(std::move(core)) {}

Result<std::shared_ptr<SharedAudioProcessor>> SharedAudioProcessor::create(runtime::Runtime& rt, Options options) {
  auto core = FrameProcessor::create();
  if (!core) return fail(core.error());
  return std::shared_ptr<SharedAudioProcessor>(new SharedAudioProcessor(rt, std::move(options), std::move(*core)));
}

// Covers a processor that was started but not stopped: destroying a joinable std::thread would
// terminate the program. A destructor cannot await the consumer tasks, so it only ends their
// queues.
SharedAudioProcessor::~SharedAudioProcessor() {
  if (thread_.joinable()) {
    stop_at_.store(runtime::clock().monotonic_now().time_since_epoch().count(), std::memory_order_relaxed);
    stop_requested_.store(true, std::memory_order_release);
    thread_.join();
  }
  close_routes();
}

Result<std::shared_ptr<SampleSink>> SharedAudioProcessor::add_source(core::AudioSourceKind source,
                                                                     SourceFormat format) {
  return core_->add_source(source, format);
}

runtime::Awaitable<void> SharedAudioProcessor::add_consumer(std::shared_ptr<AudioConsumer> consumer,
                                                            std::size_t queue_frames) {
  auto guard = co_await consumers_mutex_.lock();
  std::string name = consumer->name();
  auto [tx, rx] = runtime::channel<FramePtr>(queue_frames);
  auto route = std::make_shared<Route>(name, std::move(tx));
  {
    std::lock_guard lock(routes_mutex_);
    all_routes_.push_back(route);
    // Checked under the same lock that `close_routes` takes, so a consumer added during shutdown
    // is either closed there or starts closed here. Its task then finds an empty queue and just
    // flushes.
    if (ended_) {
      route->close();
    } else {
      routes_.push_back(route);
    }
  }
  auto task = rt_.spawn(run_consumer(consumer, std::move(name), std::move(rx)));
  consumers_.push_back(Entry{std::move(consumer), std::move(route), std::move(task)});
}

runtime::Awaitable<std::shared_ptr<AudioConsumer>> SharedAudioProcessor::detach_consumer(std::string name) {
  auto guard = co_await consumers_mutex_.lock();
  auto it = std::find_if(consumers_.begin(), consumers_.end(), [&](const Entry& e) { return e.route->name == name; });
  if (it == consumers_.end()) co_return nullptr;
  {
    std::lock_guard lock(routes_mutex_);
    // Taken off the list first so no new frame reaches it; closing the route then lets the task
    // work through what is queued. The async mutex stays held during the join, which keeps `it`
    // valid but makes other list operations wait.
    std::erase(routes_, it->route);
  }
  it->route->close();
  if (!it->joined) {
    (void)co_await it->task.join();
    it->joined = true;
  }
  auto consumer = std::move(it->consumer);
  consumers_.erase(it);
  co_return consumer;
}

runtime::Awaitable<void> SharedAudioProcessor::close_consumers() {
  auto guard = co_await consumers_mutex_.lock();
  for (auto& entry : consumers_) (void)co_await entry.consumer->close();
  log::info(kProcessorLogTarget, "[SharedAudioProcessor] All consumers closed");
}

runtime::Awaitable<std::vector<std::string>> SharedAudioProcessor::consumer_names() {
  auto guard = co_await consumers_mutex_.lock();
  std::vector<std::string> names;
  for (const auto& entry : consumers_) names.push_back(entry.route->name);
  co_return names;
}

Result<void> SharedAudioProcessor::start() {
  std::lock_guard lock(state_mutex_);
  if (started_) return fail("audio processor: already started");
  started_ = true;
  auto [tx, rx] = runtime::oneshot<bool>();
  done_.emplace(std::move(rx));
  // The time base is set before the thread exists, so the first step can already rely on it.
  core_->start(runtime::clock().monotonic_now(), runtime::clock().utc_now());
  thread_ = runtime::spawn_thread([this, tx = std::move(tx)]() mutable {
    runtime::name_this_thread("audio-processor");
    run();
    tx.send(true);
  });
  return {};
}

void SharedAudioProcessor::run() {
  Fanout fanout(*this);
  for (;;) {
    wait_step();
    // The acquire pairs with the release store of the flag, which makes `stop_at_` visible. The
    // last step uses that moment as its horizon: a stop requested at 1,003 ms and noticed at 1,010
    // ms gives a horizon of 1,003 ms.
    const bool stopping = stop_requested_.load(std::memory_order_acquire);
    const auto now = runtime::clock().monotonic_now();
    const auto horizon =
        stopping ? runtime::Instant(runtime::Instant::duration(stop_at_.load(std::memory_order_relaxed))) : now;
    core_->step(now, horizon, stopping, fanout);
    if (stopping) break;
  }
  close_routes();
}

void SharedAudioProcessor::close_routes() {
  std::vector<std::shared_ptr<Route>> routes;
  {
    std::lock_guard lock(routes_mutex_);
    ended_ = true;
    // Swapping empties the shared list, so a second call, such as the destructor's after a normal
    // run, finds nothing to log or close again.
    routes.swap(routes_);
  }
  for (const auto& route : routes) {
    const std::uint64_t dropped = route->dropped.load(std::memory_order_relaxed);
    if (dropped > 0) {
      log::warn(kProcessorLogTarget, "[SharedAudioProcessor] Consumer {} dropped {} frames in total", route->name,
                dropped);
    }
    route->close();
  }
}

runtime::Awaitable<void> SharedAudioProcessor::stop() {
  bool running = false;
  {
    std::lock_guard lock(state_mutex_);
    // A second caller returns at once, without waiting for the first to finish.
    if (stopping_) co_return;
    stopping_ = true;
    running = started_;
  }
  if (running) {
    stop_at_.store(runtime::clock().monotonic_now().time_since_epoch().count(), std::memory_order_relaxed);
    stop_requested_.store(true, std::memory_order_release);
    (void)co_await done_->recv();
    // Joining blocks, so it goes to the blocking pool; the thread has already signalled that its
    // run is over, which keeps the wait short.
    auto join = [this] { thread_.join(); };
    co_await rt_.spawn_blocking(join);
  } else {
    // No thread will close the routes in this case, and without that the joins below would not
    // complete.
    close_routes();
  }
  auto guard = co_await consumers_mutex_.lock();
  for (auto& entry : consumers_) {
    if (entry.joined) continue;
    (void)co_await entry.task.join();
    entry.joined = true;
  }
}

std::uint64_t SharedAudioProcessor::dropped_frames(std::string_view name) const {
  std::lock_guard lock(routes_mutex_);
  // Searches the full list, so the count survives detaching and the end of the run. If a name was
  // added twice, the earlier consumer's count is returned.
  for (const auto& route : all_routes_) {
    if (route->name == name) return route->dropped.load(std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace tolvex::audio
