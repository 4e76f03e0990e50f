/*
 * Runs a speaker adapter from window snapshot to shared slot. The start functions check a gate and
 * build a DiarizationSource, whose poller thread creates a PollState, polls it and pushes each
 * result into a BlockingQueue; the bridge thread forwards results to an async channel, and
 * remote_speaker_task applies them to the slot. Shutdown follows the same direction: the stop flag
 * ends the poller, its closed queue ends the bridge, and the bridge's dropped sender ends the
 * stream. RemoteSpeakerHandle ends the task first, then clears the slot, then releases the source,
 * so no late update can put a name back.
 */
#include "diarization/source.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "core/feature_gates.h"
#include "core/remote_speaker.h"
#include "log/log.h"
#include "platform/process.h"
#include "runtime/timers.h"

namespace tolvex::diarization {

using platform::AxNode;

// The poller's queue to the bridge: unbounded, closed for the bridge once the
// poller's sending end is gone, closed for the poller once the bridge is gone.
struct DiarizationSource::BlockingQueue {
  std::mutex mutex;  // guards every member below
  std::condition_variable ready;
  std::deque<SpeakerUpdate> items;
  bool sender_gone = false;
  bool receiver_gone = false;

  // Returns false once the bridge is gone, which poller_loop takes as its signal to leave; the
  // update is then dropped.
  bool send(SpeakerUpdate update) {
    const std::lock_guard lock(mutex);
    if (receiver_gone) return false;
    items.push_back(std::move(update));
    ready.notify_one();
    return true;
  }
  std::optional<SpeakerUpdate> receive() {
    std::unique_lock lock(mutex);
    // Closing the sender wakes the wait but discards nothing: queued updates are still handed out,
    // and the end is reported only when the queue is empty.
    ready.wait(lock, [&] { return !items.empty() || sender_gone; });
    if (items.empty()) return std::nullopt;
    auto update = std::move(items.front());
    items.pop_front();
    return update;
  }
  void close_sender() {
    const std::lock_guard lock(mutex);
    sender_gone = true;
    ready.notify_all();
  }
  // Needs no notify, because the poller never waits on the queue; it learns of the closure from
  // its next send.
  void close_receiver() {
    const std::lock_guard lock(mutex);
    receiver_gone = true;
    items.clear();
  }
};

namespace {

// Longest single sleep between two looks at the stop flag, so it bounds how long a stop waits on a
// sleeping poller.
constexpr auto kSleepSlice = std::chrono::milliseconds(50);

SpeakerUpdate unchanged() { return {SpeakerUpdate::Kind::Unchanged, {}}; }
SpeakerUpdate no_window() { return {SpeakerUpdate::Kind::NoWindow, {}}; }
SpeakerUpdate scan_failed() { return {SpeakerUpdate::Kind::ScanFailed, {}}; }
SpeakerUpdate found(SpeakerIdentity who) { return {SpeakerUpdate::Kind::SpeakerFound, std::move(who)}; }

// A snapshot's answer as an update when it is not a tree.
std::optional<SpeakerUpdate> not_a_tree(const platform::AxResult& result) {
  // Callers read the result with std::get<AxNode> after an empty answer, so each alternative that
  // is not a tree has to be handled here.
  if (std::holds_alternative<platform::AxNoWindow>(result)) return no_window();
  if (std::holds_alternative<platform::AxError>(result)) return scan_failed();
  return std::nullopt;
}

// Keeps nothing but the reader between polls. A tree without a usable speaker gives Unchanged
// rather than NoWindow, so the slot holds on to the last name.
class ZoomPoll final : public PollState {
 public:
  explicit ZoomPoll(std::unique_ptr<platform::AccessibilityReader> reader) : reader_(std::move(reader)) {}
  SpeakerUpdate poll() override {
    const auto result = reader_->snapshot();
    if (auto other = not_a_tree(result)) return *other;
    auto speaker = zoom_active_speaker(std::get<AxNode>(result));
    // A label that itself mentions the active speaker names nobody.
    if (!speaker || ascii_lower(speaker->name).find("active speaker") != std::string::npos) return unchanged();
    return found(std::move(*speaker));
  }

 private:
  std::unique_ptr<platform::AccessibilityReader> reader_;
};

// The signal flags are passed to each teams_signal_step and carry over from one snapshot to the
// next, so one TeamsPoll has to serve the whole run of the adapter.
class TeamsPoll final : public PollState {
 public:
  TeamsPoll(std::unique_ptr<platform::AccessibilityReader> reader, TeamsClientKind kind)
      : reader_(std::move(reader)), descriptor_(kind) {}
  SpeakerUpdate poll() override {
    const auto result = reader_->snapshot();
    if (auto other = not_a_tree(result)) return *other;
    auto speaker = teams_signal_step(flags_, descriptor_, std::get<AxNode>(result));
    return speaker ? found(std::move(*speaker)) : unchanged();
  }

 private:
  std::unique_ptr<platform::AccessibilityReader> reader_;
  TeamsClientDescriptor descriptor_;
  TeamsSignalFlags flags_;
};

double area_of(const platform::AxRect& r) { return r.width * r.height; }

// Sums the class-list lengths over the walked nodes; a class found on several nodes counts once
// for each of them.
std::size_t subtree_classes(const AxNode& node) {
  std::size_t n = 0;
  walk_preorder(node, [&](const AxNode& x) {
    n += x.classes.size();
    return true;
  });
  return n;
}

// The Meet speaker selectors over the geometry snapshot's candidates; the
// odd-one-out selector keeps the token it chose across cycles.
class MeetSelection {
 public:
  // None when the root is no usable surface (the caller clears the
  // confirmation); otherwise the pick, which may be absent.
  std::optional<std::optional<SpeakerIdentity>> select(const AxNode& root) {
    if (root.children.empty() || !root.rect || root.rect->height <= 0) return std::nullopt;
    const double whole = area_of(*root.rect);
    std::vector<const AxNode*> candidates;
    for (const auto& child : root.children) {
      if (!child.rect) continue;
      const double a = area_of(*child.rect);
      // A child qualifies by area, from 1% of the root up to but not including all of it, or by
      // being exactly one unit shorter than the root. With a 1000x800 root, a 100x80 child (8,000
      // of 800,000) just passes, a full-size child fails, and a 5x799 strip passes by height
      // alone.
      if ((a >= whole * 0.01 && a < whole) || child.rect->height == root.rect->height - 1) candidates.push_back(&child);
    }
    const AxNode* pick = nullptr;
    // The order is a priority: a later selector runs only when the earlier ones pick nothing. The
    // name is checked after the loop, so a nameless pick ends the search instead of passing to the
    // next selector.
    for (auto selector : {&MeetSelection::marked, &MeetSelection::odd_one_out, &MeetSelection::richest}) {
      pick = (this->*selector)(candidates);
      if (pick != nullptr) break;
    }
    // The outer optional is filled here: the surface was usable but named nobody, so the caller
    // keeps its confirmation.
    if (pick == nullptr) return std::optional<SpeakerIdentity>();
    auto name = participant_name(*pick);
    if (!name) return std::optional<SpeakerIdentity>();
    return std::optional<SpeakerIdentity>(SpeakerIdentity{*name, *name, false});
  }

 private:
  const AxNode* marked(const std::vector<const AxNode*>& candidates) {
    auto it = std::ranges::find_if(candidates, [](const AxNode* c) { return has_class(*c, "kssMZb"); });
    return it == candidates.end() ? nullptr : *it;
  }

  // Finds the candidate that differs from its peers by a class only it carries, then follows that
  // class. With class lists {a,b}, {a,b} and {a,b,c}, the third is picked and c is kept; if a
  // later snapshot has c on the first candidate, the first is returned.
  const AxNode* odd_one_out(const std::vector<const AxNode*>& candidates) {
    if (candidates.empty()) return nullptr;
    // A lone candidate has nothing to be compared with, so it is returned without choosing a
    // token.
    if (candidates.size() == 1) return candidates.front();
    if (!kept_) {
      std::map<std::string_view, std::size_t> owners;
      for (const AxNode* c : candidates) {
        // The set removes repeats within one element, so the count is the number of candidates
        // owning a class and not the number of times it appears.
        for (std::string_view t : std::set<std::string_view>(c->classes.begin(), c->classes.end())) ++owners[t];
      }
      const AxNode* best = nullptr;
      for (const AxNode* c : candidates) {
        const bool owns_unique = std::ranges::any_of(c->classes, [&](const std::string& t) { return owners[t] == 1; });
        // Among candidates with a unique class the longest class list wins, and on equal length
        // the later candidate does.
        if (owns_unique && (best == nullptr || c->classes.size() >= best->classes.size())) best = c;
      }
      if (best == nullptr) return nullptr;
      // Stored as an owned string, since the snapshot behind the candidates does not outlive the
      // poll. Once set it is not chosen again, even when no candidate carries it; the call then
      // returns null and the next selector gets its turn.
      kept_ = *std::ranges::find_if(best->classes, [&](const std::string& t) { return owners[t] == 1; });
    }
    auto it = std::ranges::find_if(candidates, [&](const AxNode* c) { return has_class(*c, *kept_); });
    return it == candidates.end() ? nullptr : *it;
  }

  // Picks the candidate with the strictly largest class total and refuses a tie at the top. Totals
  // 4, 7, 7 give null; 4, 7, 7, 9 give the last one, because a new maximum resets the tie mark.
  // All zeros also give null.
  const AxNode* richest(const std::vector<const AxNode*>& candidates) {
    const AxNode* best = nullptr;
    std::size_t most = 0;
    bool shared = false;
    for (const AxNode* c : candidates) {
      const std::size_t n = subtree_classes(*c);
      if (n > most) {
        best = c;
        most = n;
        shared = false;
      } else if (n == most && best != nullptr) {
        shared = true;
      }
    }
    return most > 0 && !shared ? best : nullptr;
  }

  std::optional<std::string> kept_;
};

class MeetPoll final : public PollState {
 public:
  explicit MeetPoll(std::unique_ptr<platform::AccessibilityReader> reader) : reader_(std::move(reader)) {}
  // Searches for the main landmark until one is confirmed, then reads geometry in the same and
  // later cycles without searching again. Losing the tree or the usable surface drops the
  // confirmation, so the next cycle searches first; the selection and its kept token survive that.
  SpeakerUpdate poll() override {
    if (!confirmed_) {
      const auto result = reader_->find_first(false, meet_main_landmark_predicate);
      const auto* node = std::get_if<AxNode>(&result);
      // A search that fails is reported as NoWindow too, not as ScanFailed; both clear the slot.
      if (node == nullptr || !node->geometry_ready) return no_window();
      confirmed_ = true;
    }
    const auto result = reader_->snapshot_geometry();
    if (auto other = not_a_tree(result)) {
      confirmed_ = false;
      return *other;
    }
    auto pick = selection_.select(std::get<AxNode>(result));
    if (!pick) {
      confirmed_ = false;
      return unchanged();
    }
    return *pick ? found(std::move(**pick)) : unchanged();
  }

 private:
  std::unique_ptr<platform::AccessibilityReader> reader_;
  bool confirmed_ = false;
  MeetSelection selection_;
};

void poller_loop(PollFactory factory, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<DiarizationSource::BlockingQueue> queue, std::chrono::nanoseconds interval) {
  {
    // The inner scope destroys the poll state, and the reader it owns, on this thread before the
    // queue is closed.
    auto state = factory();
    while (!stop->load()) {
      if (!queue->send(state->poll())) break;
      if (interval.count() == 0) continue;
      // An interval of 120 ms sleeps 50, 50 and 20 ms, with the flag read before each slice.
      for (auto left = interval; left.count() > 0 && !stop->load(); left -= kSleepSlice) {
        runtime::thread_sleep(std::min<std::chrono::nanoseconds>(left, kSleepSlice));
      }
    }
  }
  // Without this the bridge would wait in receive forever, and joining it in the source's
  // destructor would never return.
  queue->close_sender();
}

// Owns the async sender, so returning from here drops it and lets the remote-speaker task see the
// end of the stream.
void bridge_loop(std::shared_ptr<DiarizationSource::BlockingQueue> queue,
                 runtime::UnboundedSender<SpeakerUpdate> sender) {
  while (auto update = queue->receive()) {
    if (!sender.send(std::move(*update))) break;
  }
  queue->close_receiver();
}

// Gives no name for the user's own voice or a blank name; " Ana " becomes "Ana".
std::optional<std::string> slot_value(const SpeakerIdentity& who) {
  if (who.is_self) return std::nullopt;
  const auto trimmed = unicode_trim(who.name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The gate is checked before the source is built, so a disabled client starts no thread and its
// factory is never called.
std::unique_ptr<RemoteSpeakerHandle> start_client(const AdapterContext& context, core::OverridableGate gate,
                                                  std::string_view client, PollFactory factory) {
  if (!context.gates || !core::gate_is_on(gate, context.gates.get())) {
    log::info(kDiarizationLogTarget, "[diarization] {} gate disabled, not starting", client);
    return nullptr;
  }
  auto source = std::make_shared<DiarizationSource>("diarization-poller", context.interval, std::move(factory));
  return spawn_remote_speaker(context, std::move(source));
}

}  // namespace

void name_this_thread(std::string_view name) { platform::set_current_thread_name(name); }

PollFactory zoom_poll_factory(platform::AccessibilityReaderFactory readers) {
  return [readers = std::move(readers)]() -> std::unique_ptr<PollState> {
    return std::make_unique<ZoomPoll>(readers(zoom_target()));
  };
}

PollFactory teams_poll_factory(platform::AccessibilityReaderFactory readers, TeamsClientKind kind) {
  return [readers = std::move(readers), kind]() -> std::unique_ptr<PollState> {
    return std::make_unique<TeamsPoll>(readers(TeamsClientDescriptor(kind).window_target()), kind);
  };
}

PollFactory meet_poll_factory(platform::AccessibilityReaderFactory readers) {
  return [readers = std::move(readers)]() -> std::unique_ptr<PollState> {
    return std::make_unique<MeetPoll>(readers(meet_target()));
  };
}

bool meet_main_landmark_predicate(const AxNode& node) {
  return node.role == "AXGroup" && node.subrole == "AXLandmarkMain" && node.role_description == "main" &&
         node.children.size() >= 2 &&
         std::ranges::none_of(node.children, [](const AxNode& c) { return c.automation_id.has_value(); });
}

// Uses a fresh selection, so no token from earlier snapshots counts, and folds an unusable root
// and a missing pick into the same empty answer.
std::optional<SpeakerIdentity> meet_select_speaker(const AxNode& root) {
  MeetSelection selection;
  auto pick = selection.select(root);
  return pick ? *pick : std::nullopt;
}

// A thread that cannot be spawned is logged, not thrown. The matching queue end is then closed so
// that the other worker does not run on alone: a missing poller lets the bridge finish at once, a
// missing bridge makes the poller's next send fail.
DiarizationSource::DiarizationSource(std::string thread_name, std::chrono::nanoseconds interval, PollFactory factory)
    : updates_(runtime::unbounded_channel<SpeakerUpdate>().second), stop_(std::make_shared<std::atomic<bool>>(false)) {
  auto queue = std::make_shared<BlockingQueue>();
  try {
    poller_.emplace(runtime::spawn_thread(
        [name = thread_name, factory = std::move(factory), stop = stop_, queue, interval]() mutable {
          name_this_thread(name);
          poller_loop(std::move(factory), std::move(stop), std::move(queue), interval);
        }));
  } catch (const std::system_error& e) {
    log::warn(kDiarizationLogTarget, "[diarization] failed to spawn '{}' worker: {}", thread_name, e.what());
    queue->close_sender();
  }
  auto [sender, receiver] = runtime::unbounded_channel<SpeakerUpdate>();
  // Replaces the receiver made in the initializer list, whose sender was discarded on the spot and
  // which could deliver nothing.
  updates_ = std::move(receiver);
  try {
    bridge_.emplace([queue, sender = std::move(sender)]() mutable {
      name_this_thread("diarization-bridge");
      bridge_loop(std::move(queue), std::move(sender));
    });
  } catch (const std::system_error& e) {
    log::warn(kDiarizationLogTarget, "[diarization] failed to spawn bridge thread: {}", e.what());
    queue->close_receiver();
  }
}

// Joins the poller first because its exit is what releases the bridge. Either thread is absent
// when its spawn failed.
DiarizationSource::~DiarizationSource() {
  stop_->store(true);
  // The poller ends within one sleep slice; the bridge as soon as the poller's
  // end has closed its queue.
  if (poller_) runtime::join_thread(*poller_);
  if (bridge_) runtime::join_thread(*bridge_);
}

// Holds all that a stop needs in one movable block, so the handle can pass it to another thread
// and be destroyed itself.
struct RemoteSpeakerHandle::Parts {
  runtime::Runtime& runtime;
  std::shared_ptr<core::RemoteSpeakerSlot> slot;
  std::shared_ptr<DiarizationSource> source;
  runtime::Task<void> task;

  // Blocks: aborts and waits for the task, clears the slot, then ends the
  // workers with the last reference to the source.
  static void finish(std::unique_ptr<Parts> parts) {
    parts->task.abort();
    auto task = parts->task;
    (void)parts->runtime.block_on([](runtime::Task<void> t) -> runtime::Awaitable<void> {
      (void)co_await t.join();
    }(std::move(task)));
    // Comes after the join: cleared earlier, the slot could still be given a name by an update the
    // task was applying.
    parts->slot->clear();
    parts->source.reset();
  }
};

RemoteSpeakerHandle::RemoteSpeakerHandle(runtime::Runtime& runtime, std::shared_ptr<core::RemoteSpeakerSlot> slot,
                                         std::shared_ptr<DiarizationSource> source, runtime::Task<void> task)
    : parts_(std::make_unique<Parts>(Parts{runtime, std::move(slot), std::move(source), std::move(task)})) {}

// Does nothing after a stop, hands the work over on an async worker, and blocks in stop on any
// other thread.
RemoteSpeakerHandle::~RemoteSpeakerHandle() {
  if (!parts_) return;
  if (parts_->runtime.on_worker_thread()) {
    // Never block a worker: the stop goes to the blocking pool.
    auto& rt = parts_->runtime;
    // The shared_ptr makes the job copyable, which a captured unique_ptr would not allow. The job
    // reaches the coroutine as a parameter because parameters live in its frame, while captures
    // would die with the temporary lambda.
    auto job = [parts = std::shared_ptr<Parts>(std::move(parts_))]() mutable {
      // Empties the shared Parts, so the job may run only once.
      Parts::finish(std::make_unique<Parts>(std::move(*parts)));
    };
    (void)rt.spawn([](runtime::Runtime& r, decltype(job) j) -> runtime::Awaitable<void> {
      co_await r.spawn_blocking(std::move(j));
    }(rt, std::move(job)));
    return;
  }
  stop();
}

void RemoteSpeakerHandle::stop() {
  if (!parts_) return;
  // Moving parts_ out leaves it null, which turns a second stop and the destructor into no-ops.
  Parts::finish(std::move(parts_));
}

// Holding the source by value keeps the poller and bridge alive while the task still reads from
// their stream.
runtime::Awaitable<void> remote_speaker_task(std::shared_ptr<DiarizationSource> source,
                                             std::shared_ptr<core::RemoteSpeakerSlot> slot) {
  while (auto update = co_await source->updates().recv()) {
    switch (update->kind) {
      case SpeakerUpdate::Kind::Unchanged:
        break;
      case SpeakerUpdate::Kind::NoWindow:
      case SpeakerUpdate::Kind::ScanFailed:
        // The name can no longer be confirmed, so it is removed; Unchanged, in contrast, leaves
        // the last speaker in place.
        slot->clear();
        break;
      case SpeakerUpdate::Kind::SpeakerFound:
        slot->set(slot_value(update->speaker));
        break;
    }
  }
  slot->clear();
}

std::unique_ptr<RemoteSpeakerHandle> spawn_remote_speaker(const AdapterContext& context,
                                                          std::shared_ptr<DiarizationSource> source) {
  auto slot = context.slot ? context.slot : std::make_shared<core::RemoteSpeakerSlot>();
  // The task gets copies of both pointers; the originals move into the handle below, which needs
  // them to clear the slot and end the workers.
  auto task = context.runtime.spawn(remote_speaker_task(source, slot));
  return std::make_unique<RemoteSpeakerHandle>(context.runtime, std::move(slot), std::move(source), std::move(task));
}

// The factory takes its own copy of the readers, so the same context can start further adapters.
std::unique_ptr<RemoteSpeakerHandle> start_meet(const AdapterContext& context) {
  return start_client(context, {"TOLVEX_DESKTOP_AX_DIARIZATION_MEET", "desktop_ax_diarization_meet"}, "meet",
                      meet_poll_factory(context.readers));
}

// Every Teams kind sits behind this one gate; the kind only changes the target window and the
// descriptor used for the signals.
std::unique_ptr<RemoteSpeakerHandle> start_teams(const AdapterContext& context, TeamsClientKind kind) {
  return start_client(context, {"TOLVEX_DESKTOP_AX_DIARIZATION_TEAMS", "desktop_ax_diarization_teams"}, "teams",
                      teams_poll_factory(context.readers, kind));
}

std::unique_ptr<RemoteSpeakerHandle> start_zoom(const AdapterContext& context) {
  return start_client(context, {"TOLVEX_DESKTOP_AX_DIARIZATION_ZOOM", "desktop_ax_diarization_zoom"}, "zoom",
                      zoom_poll_factory(context.readers));
}

}  // namespace tolvex::diarization
