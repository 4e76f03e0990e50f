/*
 * Runs one audio recording at a time: it opens the wanted sources, feeds them through a pipeline
 * into an .m4a file, and attaches live transcription to that same pipeline on request.
 * start_capture() publishes a Capture in capture_ only once its pipeline runs; other operations
 * work on a shared copy, and finalize_capture() moves it out. Pipeline events reach events_
 * through a forwarder task, while device ends, microphone switches and file errors are sent there
 * directly. Opening devices and finishing the file go to the blocking pool.
 */
#include "capture/recorder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "audio/monitor_sink.h"
#include "audio/network_sink.h"
#include "audio/pending_transcription_ends.h"
#include "audio/pipeline.h"
#include "audio/transcript_consumer.h"
#include "capture/device_producer.h"
#include "capture/disk_sink.h"
#include "core/feature_gates.h"
#include "core/metrics.h"
#include "core/remote_speaker.h"
#include "host/app_host.h"
#include "log/log.h"
#include "media/loader.h"
#include "uploads/uploads.h"

namespace tolvex::capture {

namespace {

using core::AudioPipelineEvent;
using core::AudioSourceKind;
using core::RecordingError;

constexpr std::string_view kVideoUnsupported = "screen and window recording is not supported on this platform";

// The slot of a source in the streams, producers, running and disconnected arrays. Code with
// literal indexes depends on this order too, such as set_audio_input() with producers[0] for the
// microphone.
constexpr std::size_t index_of(AudioSourceKind source) { return source == AudioSourceKind::Microphone ? 0 : 1; }

std::string source_label(AudioSourceKind source) {
  return source == AudioSourceKind::Microphone ? "microphone" : "system audio";
}

// Outside the coroutines: g++ 12 reports variant members as maybe
// uninitialized when such events are built inside a coroutine frame.
[[gnu::noinline]] void send_event(runtime::BroadcastSender<AudioPipelineEvent>& events, AudioPipelineEvent event) {
  events.send(std::move(event));
}
[[gnu::noinline]] core::AudioStopReason disconnected_reason(std::string device) {
  return core::AudioStopReason{core::AudioStopReason::DeviceDisconnected{std::move(device)}};
}
[[gnu::noinline]] core::AudioStopReason user_reason() {
  return core::AudioStopReason{core::AudioStopReason::UserRequested{}};
}

}  // namespace

// One running (or stopped, not yet finalized) capture.
struct Recorder::Capture {
  std::unique_ptr<audio::AudioPipeline> pipeline;
  std::shared_ptr<audio::SharedAudioProcessor> processor;
  std::shared_ptr<DiskSink> disk;
  std::array<std::shared_ptr<DeviceProducer>, 2> producers;  // by source
  // Relays the pipeline's events to the recorder's broadcast. The task holds this capture weakly,
  // since a strong pointer in a task the capture owns would form a cycle.
  std::optional<runtime::Task<void>> forwarder;

  std::mutex mutex;                      // guards the members below
  std::array<bool, 2> running{};         // producers not ended by their device
  std::array<bool, 2> disconnected{};    // ended by their device: the pipeline's own stop line is not sent again
  bool live_started = false;
};

Recorder::Recorder(host::AppHost& app, RecorderDevices devices)
    : app_(app),
      devices_(std::move(devices)),
      events_(runtime::broadcast<AudioPipelineEvent>(audio::AudioPipeline::kEventCapacity).first) {}

Recorder::~Recorder() {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(mutex_);
    capture = std::move(capture_);
  }
  if (capture && capture->forwarder) capture->forwarder->abort();
}

// Hands out a shared copy, so a caller can go on with the capture across its awaits even if
// finalize_capture() takes it out of capture_ meanwhile.
std::shared_ptr<Recorder::Capture> Recorder::current() const {
  std::lock_guard lock(mutex_);
  return capture_;
}

runtime::Awaitable<core::RecordingResult<std::filesystem::path>> Recorder::start_capture(
    records::StartRecordingParams params) {
  using Result = core::RecordingResult<std::filesystem::path>;
  if (current()) co_return Result(std::unexpected(RecordingError::platform("capture already running")));
  if (params.video_target) co_return Result(std::unexpected(RecordingError::platform(std::string(kVideoUnsupported))));
  if (!devices_.audio) co_return Result(std::unexpected(RecordingError::platform("no audio system")));

  const bool want_mic = params.audio_sources != records::AudioSources::System;
  const bool want_sys = params.audio_sources != records::AudioSources::Microphone;
  std::optional<std::string> mic_id;
  if (params.microphone) mic_id = params.microphone->id;
  const std::optional<std::string> output_id = params.system_output_id;
  auto audio = devices_.audio;

  // The sources first: a source that cannot be opened fails the start
  // before a file exists.
  using Stream = std::unique_ptr<platform::AudioCaptureStream>;
  // A source that is not wanted leaves its slot null. When the system audio fails to open, the
  // array's destructor releases the microphone stream opened before it.
  auto open_sources = [audio, want_mic, want_sys, mic_id, output_id]() -> std::expected<std::array<Stream, 2>, std::string> {
    std::array<Stream, 2> streams;
    if (want_mic) {
      auto s = audio->open_input(mic_id);
      if (!s) {
        return std::unexpected("cannot open the microphone source (device " + mic_id.value_or("default") +
                               "): " + s.error().message());
      }
      streams[0] = std::move(*s);
    }
    if (want_sys) {
      auto s = audio->open_output_monitor(output_id);
      if (!s) {
        return std::unexpected("cannot open the system audio source (device " + output_id.value_or("default") +
                               "): " + s.error().message());
      }
      streams[1] = std::move(*s);
    }
    return streams;
  };
  auto streams = co_await app_.runtime().spawn_blocking(open_sources);
  if (!streams) co_return Result(std::unexpected(RecordingError::platform(streams.error())));

  auto pipeline =
      audio::AudioPipeline::create(app_.runtime(), {.progress = app_.try_state<audio::PipelineProgressListener>()});
  if (!pipeline) co_return Result(std::unexpected(RecordingError::platform(pipeline.error().message())));

  auto capture = std::make_shared<Capture>();
  capture->pipeline = std::move(*pipeline);
  capture->processor = capture->pipeline->processor();
  // Weak, because the capture owns the producers and each producer keeps the callback below: a
  // strong pointer would keep the capture alive for good. A device end that comes after the
  // recorder or the capture is gone is ignored.
  std::weak_ptr<Recorder> weak_self = weak_from_this();
  std::weak_ptr<Capture> weak_capture = capture;
  for (AudioSourceKind source : {AudioSourceKind::Microphone, AudioSourceKind::SystemAudio}) {
    auto& stream = (*streams)[index_of(source)];
    if (!stream) continue;
    // The source takes the format of its first stream, so DeviceProducer converts only after a
    // switch to a device of another rate or channel count.
    const platform::AudioStreamFormat f = stream->format();
    auto sink = capture->pipeline->add_source(source, {f.sample_rate_hz, f.channels});
    if (!sink) co_return Result(std::unexpected(RecordingError::platform(sink.error().message())));
    auto ended = [weak_self, weak_capture](AudioSourceKind s, std::string device, platform::AudioStreamEnd end) {
      auto self = weak_self.lock();
      auto c = weak_capture.lock();
      if (self && c) self->on_device_ended(c, s, std::move(device), std::move(end));
    };
    auto producer = std::make_shared<DeviceProducer>(source, std::move(stream), *sink, ended);
    if (auto r = capture->pipeline->attach_producer(source, producer); !r) {
      co_return Result(std::unexpected(RecordingError::platform(r.error().message())));
    }
    capture->producers[index_of(source)] = std::move(producer);
  }

  std::filesystem::path target = params.output_path;
  // Appends to the name instead of replacing an extension: "call.v2" becomes "call.v2.m4a", not
  // "call.m4a".
  target += ".m4a";
  auto open_file = [target] { return media::open_m4a_writer(target, media::ExistingFile::NextFreeName); };
  auto writer = co_await app_.runtime().spawn_blocking(open_file);
  if (!writer) co_return Result(std::unexpected(RecordingError::platform(writer.error().message())));
  // The writer may pick another free name than the target, so from here on its own path counts,
  // both for the caller and for the removal after a failed start.
  const std::filesystem::path path = (*writer)->path();

  auto events = events_;
  auto failed = [events](std::string cause) mutable {
    send_event(events, AudioPipelineEvent{AudioPipelineEvent::Error{std::string(kFileWriteFailedPrefix) + cause}});
  };
  capture->disk = std::make_shared<DiskSink>(std::move(*writer), ChannelLayout{want_mic, want_sys}, app_.runtime(),
                                             failed);
  // Consumers are attached before the pipeline starts, so they are in place for its first frame.
  // The capture keeps its own pointer to the disk sink to finish the file after the pipeline has
  // stopped.
  co_await capture->processor->add_consumer(capture->disk, audio::kRecordingQueueFrames);
  if (auto listener = app_.try_state<PcmChunkListener>()) {
    auto monitor = audio::MonitorSink::create(
        [listener](std::uint32_t rate, std::uint32_t channels, std::vector<std::int16_t> pcm) {
          listener->on_pcm_chunk(rate, channels, std::move(pcm));
        });
    if (monitor) co_await capture->processor->add_consumer(*monitor, audio::kMonitorQueueFrames);
  }

  // The pipeline's events go out on the recorder's broadcast, but for the
  // stop line of a producer its device already ended.
  auto receiver = capture->pipeline->subscribe();
  // A coroutine lambda without captures: captures would live in the lambda object, which is gone
  // once start_capture() returns, while parameters are kept in the coroutine's own frame.
  auto forward = [](runtime::BroadcastReceiver<AudioPipelineEvent> rx, runtime::BroadcastSender<AudioPipelineEvent> tx,
                    std::weak_ptr<Capture> weak) -> runtime::Awaitable<void> {
    for (;;) {
      auto event = co_await rx.recv();
      if (!event) {
        // Only a closed channel ends the relay; another receive error is skipped, so it does not
        // silence the later events.
        if (event.error().kind == runtime::BroadcastRecvError::Kind::Closed) co_return;
        continue;
      }
      if (const auto* stopped = std::get_if<AudioPipelineEvent::ProducerStopped>(&event->value)) {
        if (auto c = weak.lock()) {
          std::lock_guard lock(c->mutex);
          if (c->disconnected[index_of(stopped->source)]) continue;
        }
      }
      send_event(tx, std::move(*event));
    }
  };
  capture->forwarder = app_.runtime().spawn(forward(std::move(receiver), events_, capture));

  if (auto r = capture->pipeline->start(); !r) {
    capture->forwarder->abort();
    // The sink is finished first, so its thread has ended before the file is removed. The
    // error_code overload keeps a failed removal from throwing and hiding the pipeline's error.
    auto remove = [disk = capture->disk, path] {
      (void)disk->finish();
      std::error_code ec;
      std::filesystem::remove(path, ec);
    };
    co_await app_.runtime().spawn_blocking(remove);
    co_return Result(std::unexpected(RecordingError::platform(r.error().message())));
  }
  {
    std::lock_guard lock(capture->mutex);
    for (std::size_t i = 0; i < 2; ++i) capture->running[i] = capture->producers[i] != nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    if (capture_) {
      // Another start won the race while this one opened its devices.
      capture->forwarder->abort();
      co_await capture->pipeline->stop(user_reason());
      auto remove = [disk = capture->disk, path] {
        (void)disk->finish();
        std::error_code ec;
        std::filesystem::remove(path, ec);
      };
      co_await app_.runtime().spawn_blocking(remove);
      co_return Result(std::unexpected(RecordingError::platform("capture already running")));
    }
    capture_ = capture;
  }
  log::info(kRecorderLogTarget, "[Recorder] capture started: {}", path.string());
  co_return path;
}

// Reached from a stream's callback when its device ends by itself; a repeated end of the same
// source is ignored. With both sources, running goes from {true, true} to {false, true} when the
// microphone ends, and the pipeline goes on; when the system audio ends too, the pipeline is
// stopped. capture_ stays set, so finalize_capture() must still finish the file.
void Recorder::on_device_ended(const std::shared_ptr<Capture>& capture, AudioSourceKind source, std::string device,
                               platform::AudioStreamEnd end) {
  bool last = false;
  {
    std::lock_guard lock(capture->mutex);
    const std::size_t i = index_of(source);
    if (!capture->running[i]) return;
    capture->running[i] = false;
    // Set before the pipeline's stop is spawned, so the forwarder already finds it when the
    // pipeline's own stop line comes.
    capture->disconnected[i] = true;
    last = !capture->running[0] && !capture->running[1];
  }
  const std::string text = end.disconnected ? "device disconnected: " + device : end.message;
  log::warn(kRecorderLogTarget, "[Recorder] {} source ended: {}", source_label(source), text);
  send_event(events_, AudioPipelineEvent{AudioPipelineEvent::ProducerStopped{source, text}});
  if (!last) return;
  // The stop is spawned because this plain function, called on the stream's thread, cannot await
  // it. The coroutine takes the shared_ptr by value, which keeps the capture alive until the stop
  // is done.
  auto stop = [](std::shared_ptr<Capture> c, core::AudioStopReason reason) -> runtime::Awaitable<void> {
    co_await c->pipeline->stop(std::move(reason));
  };
  (void)app_.runtime().spawn(stop(capture, disconnected_reason(device)));
}

runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> Recorder::finalize_capture() {
  using Result = core::RecordingResult<core::FinalizedRecording>;
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out leaves capture_ null, so of two calls at once one finalizes and the
    // other gets the error below. From this point a new start can pass its check while this file
    // is still being finished.
    capture = std::move(capture_);
  }
  if (!capture) co_return Result(std::unexpected(RecordingError::platform("no capture running")));
  // The order matters: the pipeline's stop flushes the queued audio through the disk sink, then
  // finish() ends the writer thread. Swapped, late frames would find no thread left to write them.
  co_await capture->pipeline->stop(user_reason());
  {
    std::lock_guard lock(mutex_);
    last_stats_ = capture->pipeline->stats();
  }
  auto finish = [disk = capture->disk] { return disk->finish(); };
  auto finished = co_await app_.runtime().spawn_blocking(finish);
  const std::filesystem::path path = capture->disk->path();
  if (!finished) {
    // The file keeps every whole fragment written before the failure.
    log::warn(kRecorderLogTarget, "[Recorder] recording file {} finished with an error: {}", path.string(),
              finished.error().message());
  }
  bool live = false;
  {
    std::lock_guard lock(capture->mutex);
    live = capture->live_started;
  }
  // After a live start the consumers stay open here, because stop_live_transcription() may have
  // handed the processor to PendingTranscriptionEnds for a pending upload.
  if (!live) co_await capture->processor->close_consumers();
  if (capture->forwarder) capture->forwarder->abort();
  log::info(kRecorderLogTarget, "[Recorder] capture finalized: {}", path.string());
  co_return core::FinalizedRecording{path, {}};
}

runtime::Awaitable<core::RecordingResult<std::vector<records::DisplayListEntry>>> Recorder::list_displays() {
  using Result = core::RecordingResult<std::vector<records::DisplayListEntry>>;
  std::vector<records::DisplayListEntry> out;
  // With no display source the answer is an empty list, not an error; list_windows() and
  // list_devices() treat a missing source the same way.
  if (!devices_.displays) co_return out;
  auto displays = devices_.displays;
  auto read = [displays] { return displays->monitors(); };
  auto monitors = co_await app_.runtime().spawn_blocking(read);
  if (!monitors) co_return Result(std::unexpected(RecordingError::platform(monitors.error().message())));
  for (const auto& m : *monitors) out.push_back({m.id, m.name, m.width, m.height});
  co_return out;
}

// Keeps visible windows of other processes and drops transient ones, those with pid 0, utility
// windows and toolbars. An image path of "/usr/bin/editor" gives the name "editor"; a window whose
// process has no readable path stays listed with an empty name. Two windows of one process give
// two entries with the same pid.
std::vector<records::WindowListEntry> capturable_windows(const std::vector<platform::TopLevelWindow>& windows,
                                                         platform::Processes& processes) {
  constexpr std::array<std::string_view, 2> kToolTypes{"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR"};
  const std::uint32_t own = processes.own_pid();
  std::vector<records::WindowListEntry> out;
  for (const auto& w : windows) {
    if (!w.visible || w.transient || w.pid == 0 || w.pid == own) continue;
    if (std::find(kToolTypes.begin(), kToolTypes.end(), w.type) != kToolTypes.end()) continue;
    const auto image = processes.image_path(w.pid);
    std::string app_name = image ? std::filesystem::path(*image).filename().string() : std::string();
    out.push_back({w.pid, w.title, std::move(app_name), static_cast<std::int32_t>(w.pid)});
  }
  return out;
}

runtime::Awaitable<core::RecordingResult<std::vector<records::WindowListEntry>>> Recorder::list_windows() {
  using Result = core::RecordingResult<std::vector<records::WindowListEntry>>;
  if (!devices_.windows || !devices_.processes) co_return std::vector<records::WindowListEntry>{};
  // tolvex::Result is written out because the alias above hides it inside this function.
  auto read = [windows = devices_.windows,
               processes = devices_.processes]() -> tolvex::Result<std::vector<records::WindowListEntry>> {
    auto top = windows->top_level_windows();
    if (!top) return std::unexpected(top.error());
    return capturable_windows(*top, *processes);
  };
  auto listed = co_await app_.runtime().spawn_blocking(read);
  if (!listed) co_return Result(std::unexpected(RecordingError::platform(listed.error().message())));
  co_return std::move(*listed);
}

namespace {

// The audio system is passed by value, so the coroutine's frame holds it through the await; the
// runtime is a reference and must outlive the call.
runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> list_devices(
    runtime::Runtime& rt, std::shared_ptr<platform::AudioSystem> audio, bool inputs) {
  using Result = core::RecordingResult<std::vector<records::AudioDevice>>;
  if (!audio) co_return std::vector<records::AudioDevice>{};
  auto read = [audio, inputs] { return inputs ? audio->list_inputs() : audio->list_outputs(); };
  auto endpoints = co_await rt.spawn_blocking(read);
  if (!endpoints) co_return Result(std::unexpected(RecordingError::platform(endpoints.error().message())));
  std::vector<records::AudioDevice> out;
  for (auto& e : *endpoints) out.push_back({std::move(e.id), std::move(e.name), false, e.is_default});
  co_return out;
}

}  // namespace

runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> Recorder::list_audio_inputs() {
  return list_devices(app_.runtime(), devices_.audio, true);
}

runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> Recorder::list_audio_outputs() {
  return list_devices(app_.runtime(), devices_.audio, false);
}

runtime::Awaitable<core::RecordingResult<void>> Recorder::set_audio_input(std::optional<std::string> device_id) {
  // Held through the whole switch, so two calls take turns: the later one opens its device after
  // the earlier one is done, and their stop and start events do not mix.
  auto guard = co_await input_mutex_.lock();
  selected_input_ = device_id;
  auto capture = current();
  if (!capture || !capture->producers[0]) co_return core::RecordingResult<void>{};
  {
    std::lock_guard lock(capture->mutex);
    if (!capture->running[0]) co_return core::RecordingResult<void>{};
  }
  auto audio = devices_.audio;
  auto producer = capture->producers[0];
  // The new device is opened first, so a failure there leaves the running microphone untouched;
  // only switch_to() stops the old stream. The name is read before the stream is moved away.
  auto switch_device = [audio, producer, device_id]() -> Result<std::string> {
    auto stream = audio->open_input(device_id);
    if (!stream) return fail(stream.error());
    std::string name = (*stream)->device_name();
    if (auto r = producer->switch_to(std::move(*stream)); !r) return fail(r.error());
    return name;
  };
  auto switched = co_await app_.runtime().spawn_blocking(switch_device);
  if (!switched) {
    log::warn(kRecorderLogTarget, "[Recorder] microphone switch failed: {}", switched.error().message());
    send_event(events_,
               AudioPipelineEvent{AudioPipelineEvent::Warning{"microphone switch failed: " + switched.error().message()}});
    co_return core::RecordingResult<void>{};
  }
  log::info(kRecorderLogTarget, "[Recorder] microphone switched to {}", *switched);
  // The pipeline keeps the same producer through a switch, so the recorder sends the stop and
  // start pair itself, straight to events_ and past the forwarder's filter.
  send_event(events_, AudioPipelineEvent{AudioPipelineEvent::ProducerStopped{AudioSourceKind::Microphone, std::nullopt}});
  send_event(events_, AudioPipelineEvent{AudioPipelineEvent::ProducerStarted{AudioSourceKind::Microphone}});
  co_return core::RecordingResult<void>{};
}

// Both flags are reported as granted whatever the arguments, and the two request methods below
// answer NotShown, as they open no dialog.
runtime::Awaitable<core::RecordingResult<PermissionsGranted>> Recorder::check_permissions(bool, bool) {
  co_return PermissionsGranted{true, true};
}

runtime::Awaitable<core::RecordingResult<PermissionRequestOutcome>> Recorder::request_microphone_permission() {
  co_return PermissionRequestOutcome::NotShown;
}

runtime::Awaitable<core::RecordingResult<PermissionRequestOutcome>> Recorder::request_system_audio_permission() {
  co_return PermissionRequestOutcome::NotShown;
}

// Adds consumers to the pipeline that already records. Frame upload is set up with or without a
// session id, if an uploader is registered and returns a sink; streaming to the service needs both
// a session id and a registered backend. A missing backend is only logged, and the call succeeds.
runtime::Awaitable<core::RecordingResult<void>> Recorder::start_live_transcription(
    std::optional<std::string> session_id, host::AppHost& app) {
  auto capture = current();
  if (!capture) co_return core::RecordingResult<void>(std::unexpected(RecordingError::platform("no capture running")));
  auto gates = app.try_state<core::FeatureGates>();
  if (auto uploader = app.try_state<uploads::FrameUploader>()) {
    const bool split = core::diarization_split_enabled(gates.get());
    if (auto sink = uploader->make_frame_upload_sink(session_id, split)) {
      co_await capture->processor->add_consumer(std::move(sink), audio::kFrameUploadQueueFrames);
    }
  }
  if (session_id) {
    if (auto backend = app.try_state<audio::LiveTranscriptionBackend>()) {
      auto config = co_await audio::build_network_sink_config(*session_id, *backend,
                                                              app.try_state<core::RemoteSpeakerSlot>(), gates.get());
      auto transcripts =
          audio::TranscriptConsumer::start(app.runtime(), app.events(), app.try_state<core::Metrics>(), gates.get());
      auto sink = audio::NetworkSink::create(app.runtime(), std::move(config), backend, transcripts.take_sender());
      if (!sink) {
        co_return core::RecordingResult<void>(std::unexpected(RecordingError::platform(sink.error().message())));
      }
      co_await capture->processor->add_consumer(*sink, audio::kNetworkQueueFrames);
    } else {
      log::warn(kRecorderLogTarget, "[Recorder] LiveTranscriptionBackend not found in app state");
    }
  }
  {
    std::lock_guard lock(capture->mutex);
    // Set last: when the network sink cannot be created the flag stays false, and
    // finalize_capture() then closes an upload consumer added above.
    capture->live_started = true;
  }
  co_return core::RecordingResult<void>{};
}

// Stops the one pipeline that also feeds the recording file, so it ends the recorded audio and not
// just the transcription. The capture stays in capture_ for finalize_capture(). Without a capture
// or a live start it does nothing and succeeds.
runtime::Awaitable<core::RecordingResult<void>> Recorder::stop_live_transcription(
    std::optional<std::string> session_id) {
  auto capture = current();
  if (!capture) co_return core::RecordingResult<void>{};
  {
    std::lock_guard lock(capture->mutex);
    if (!capture->live_started) co_return core::RecordingResult<void>{};
  }
  // The stop flushes every consumer; the live ones then wait for the upload
  // (with a session) or are closed now.
  co_await capture->pipeline->stop(user_reason());
  if (session_id) {
    if (auto ends = app_.try_state<audio::PendingTranscriptionEnds>()) {
      co_await ends->register_end(*session_id, capture->processor);
      co_return core::RecordingResult<void>{};
    }
  }
  // Reached without a session id, or when no PendingTranscriptionEnds is registered to take the
  // processor: no upload is waited for, so the consumers close at once.
  co_await capture->processor->close_consumers();
  co_return core::RecordingResult<void>{};
}

runtime::Awaitable<runtime::BroadcastReceiver<core::AudioPipelineEvent>> Recorder::subscribe_pipeline_events() {
  co_return events_.subscribe();
}

// While a capture is held its current counters are returned; after finalize_capture() the ones it
// saved, until the next capture starts. With no capture yet finalized or held, there are none.
runtime::Awaitable<std::optional<core::AudioPipelineStats>> Recorder::pipeline_stats() {
  if (auto capture = current()) co_return capture->pipeline->stats();
  std::lock_guard lock(mutex_);
  co_return last_stats_;
}

}  // namespace tolvex::capture
