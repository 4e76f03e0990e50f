/*
 * Turns a JSON manifest into an audio system whose streams are fed by threads instead of hardware.
 * The text is parsed and checked into a manifest, the system keeps it, and opening a device
 * decodes its file into a stream object. Starting that stream spawns a detached thread that cuts
 * the sound into 10 ms fragments, applies the scripted faults and calls the callbacks. Stream and
 * thread share one run record, whose mutex orders stopping against callbacks.
 */
#include "platform/sim/audio.h"

#include <algorithm>
#include <mutex>
#include <chrono>
#include <thread>
#include <utility>

#include "json/record.h"
#include "log/log.h"
#include "platform/files.h"
#include "runtime/timers.h"

namespace tolvex::platform::sim {

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::platform::sim::audio";
// Both the step of stream time per tick and the sleep between ticks, so the clock pacing keeps the
// two in line.
constexpr std::chrono::milliseconds kFragment{10};

}  // namespace

// The manifest as written, before its pacing word and paths are checked.
struct ManifestText {
  // Kept as text so that an unknown word gets its own error in parse_audio_manifest.
  std::optional<std::string> pacing;
  std::optional<std::string> enumeration_error;
  std::vector<SimAudioDevice> inputs;
  std::vector<SimAudioDevice> outputs;
};

json::Record<SimAudioDevice> json_describe(json::type_tag<SimAudioDevice>);
json::Record<ManifestText> json_describe(json::type_tag<ManifestText>);

json::Record<SimAudioDevice> json_describe(json::type_tag<SimAudioDevice>) {
  using D = SimAudioDevice;
  return json::record<D>("SimAudioDevice", {
                                               json::field<&D::id>("id"),
                                               json::field<&D::name>("name"),
                                               json::field<&D::is_default>("default").with_default(),
                                               json::field<&D::file>("file"),
                                               json::field<&D::rate>("rate").with_default(),
                                               json::field<&D::channels>("channels").with_default(),
                                               json::field<&D::announced_rate>("announced_rate"),
                                               json::field<&D::unplug_at_ms>("unplug_at_ms"),
                                               json::field<&D::stall_at_ms>("stall_at_ms"),
                                               json::field<&D::stall_for_ms>("stall_for_ms").with_default(),
                                               json::field<&D::open_error>("open_error"),
                                           });
}

json::Record<ManifestText> json_describe(json::type_tag<ManifestText>) {
  using M = ManifestText;
  return json::record<M>("SimAudioManifest", {
                                                 json::field<&M::pacing>("pacing"),
                                                 json::field<&M::enumeration_error>("enumeration_error"),
                                                 json::field<&M::inputs>("inputs").with_default(),
                                                 json::field<&M::outputs>("outputs").with_default(),
                                             });
}

// Checks values here so that the streaming code can rely on them. A missing pacing word leaves the
// manifest's initial value, Clock.
Result<SimAudioManifest> parse_audio_manifest(std::string_view text, const std::filesystem::path& base) {
  auto read = json::from_text<ManifestText>(text);
  if (!read) return fail(read.error().with_context("audio manifest"));
  SimAudioManifest manifest;
  if (read->pacing) {
    if (*read->pacing == "clock") {
      manifest.pacing = AudioPacing::Clock;
    } else if (*read->pacing == "unpaced") {
      manifest.pacing = AudioPacing::Unpaced;
    } else {
      return fail("audio manifest: unknown pacing \"" + *read->pacing + "\" (clock or unpaced)");
    }
  }
  manifest.enumeration_error = std::move(read->enumeration_error);
  // Goes through pointers so that the path changes below land in the parsed lists, which are moved
  // out afterwards.
  for (auto* list : {&read->inputs, &read->outputs}) {
    for (auto& device : *list) {
      // An absent announced_rate passes, since an empty optional never equals one holding 0.
      // deliver divides by the channel count, so 0 must not get through.
      if (device.rate == 0 || device.channels == 0 || device.announced_rate == std::optional<std::uint32_t>(0)) {
        return fail("audio manifest: device " + device.id + ": rate and channels must be positive");
      }
      // With base "/sim", "voice.wav" becomes "/sim/voice.wav"; an absolute path stays as written.
      if (device.file && std::filesystem::path(*device.file).is_relative()) {
        device.file = (base / *device.file).string();
      }
    }
  }
  manifest.inputs = std::move(read->inputs);
  manifest.outputs = std::move(read->outputs);
  return manifest;
}

namespace {

// One delivery run of a stream: its thread holds it, and `stop` marks it
// stopped under its lock, so no callback comes after `stop` returns while
// the thread itself leaves at its next wake (never waited for: under a
// manual clock it sleeps on virtual time).
struct StreamRun {
  std::mutex mutex;  // held around every callback
  bool stopped = false;
  AudioStreamCallbacks callbacks;
};

// Runs on the stream's own thread until stop or an unplug. Stream time is counted in ticks, not
// read from a clock, so faults fall at the same sample under either pacing. Once the file is used
// up, silence follows without end.
void deliver(const SimAudioDevice& device, AudioPacing pacing, const DecodedAudio& sound,
             const std::shared_ptr<StreamRun>& run) {
  const std::uint64_t rate = sound.sample_rate_hz;
  const std::size_t channels = sound.channels;
  const std::size_t file_frames = sound.samples.size() / channels;
  std::uint64_t delivered = 0;  // frames
  std::vector<float> fragment;
  for (std::uint64_t tick = 0;; ++tick) {
    const std::uint64_t t_ms = tick * static_cast<std::uint64_t>(kFragment.count());
    // Acts on the first tick at or after the given time: 1500 ends the stream at tick 150, 1505 at
    // 1510 ms. A value of 0 ends it before any sample.
    if (device.unplug_at_ms && t_ms >= *device.unplug_at_ms) {
      std::lock_guard lock(run->mutex);
      if (run->stopped) return;
      log::info(kLogTarget, "[SimAudio] {} unplugged at {} ms", device.id, t_ms);
      if (run->callbacks.ended) run->callbacks.ended({.disconnected = true, .message = "device disconnected"});
      return;
    }
    // The end is exclusive: a stall at 100 for 50 skips the ticks at 100 to 140 ms and delivers
    // again at 150.
    const bool stalled =
        device.stall_at_ms && t_ms >= *device.stall_at_ms && t_ms < *device.stall_at_ms + device.stall_for_ms;
    if (!stalled) {
      // The total is computed from the start, so rounding never adds up: at 11025 Hz the fragments
      // hold 110, 110, 110 and 111 frames. It also makes up for a stall: at 48000 Hz, after one
      // from 100 to 150 ms, due is 7680 against 4800 delivered, so 2880 frames come at once.
      const std::uint64_t due = (t_ms + static_cast<std::uint64_t>(kFragment.count())) * rate / 1000;
      // Zero-filled first, so frames past the end of the file stay silent.
      fragment.assign(static_cast<std::size_t>(due - delivered) * channels, 0.0F);
      for (std::uint64_t f = delivered; f < due && f < file_frames; ++f) {
        std::copy_n(sound.samples.begin() + static_cast<std::ptrdiff_t>(f * channels), channels,
                    fragment.begin() + static_cast<std::ptrdiff_t>((f - delivered) * channels));
      }
      delivered = due;
      // Held through the callback, so a callback must not call stop on its own stream: the mutex
      // is not recursive.
      std::lock_guard lock(run->mutex);
      if (run->stopped) return;
      // A rate below 100 Hz can leave a tick without a whole frame; no callback is made then.
      if (run->callbacks.samples && !fragment.empty()) run->callbacks.samples(fragment);
    } else {
      // Checked during a stall too, so a stopped stream's thread does not linger until the stall
      // ends.
      std::lock_guard lock(run->mutex);
      if (run->stopped) return;
    }
    if (pacing == AudioPacing::Clock) runtime::thread_sleep(kFragment);
  }
}

// Device and sound are shared and constant because the detached thread may outlive this object.
class SimStream final : public AudioCaptureStream {
 public:
  SimStream(SimAudioDevice device, AudioPacing pacing, DecodedAudio sound)
      : device_(std::make_shared<const SimAudioDevice>(std::move(device))),
        pacing_(pacing),
        sound_(std::make_shared<const DecodedAudio>(std::move(sound))) {}
  ~SimStream() override { stop(); }

  AudioStreamFormat format() const override {
    return {device_->announced_rate.value_or(sound_->sample_rate_hz), sound_->channels};
  }
  std::string device_name() const override { return device_->name; }

  Result<void> start(AudioStreamCallbacks callbacks) override {
    // An unplugged stream still holds its run, so it must be stopped before it can start again.
    // Each start begins at stream time zero.
    if (run_) return fail("audio stream " + device_->id + ": already started");
    run_ = std::make_shared<StreamRun>();
    run_->callbacks = std::move(callbacks);
    // Captures shared pointers and not `this`, which may be gone before the thread wakes.
    runtime::spawn_thread([device = device_, pacing = pacing_, sound = sound_, run = run_] {
      deliver(*device, pacing, *sound, run);
    }).detach();
    return {};
  }

  // Waits for a callback in progress, then returns without joining the thread. A second call does
  // nothing.
  void stop() override {
    if (!run_) return;
    {
      std::lock_guard lock(run_->mutex);
      run_->stopped = true;
      // Releases whatever the callbacks captured now, not when the thread next wakes.
      run_->callbacks = {};
    }
    // Comes after the lock's scope, because this may be the last reference and would destroy the
    // mutex with the run.
    run_.reset();
  }

 private:
  std::shared_ptr<const SimAudioDevice> device_;
  AudioPacing pacing_;
  std::shared_ptr<const DecodedAudio> sound_;
  std::shared_ptr<StreamRun> run_;
};

class SimAudioSystem final : public AudioSystem {
 public:
  explicit SimAudioSystem(SimAudioManifest manifest) : manifest_(std::move(manifest)) {}

  Result<std::vector<AudioEndpoint>> list_inputs() override { return list(manifest_.inputs); }
  Result<std::vector<AudioEndpoint>> list_outputs() override { return list(manifest_.outputs); }

  Result<std::unique_ptr<AudioCaptureStream>> open_input(std::optional<std::string> id) override {
    if (!id || *id == kDefaultAudioInputId) return open(find_default(manifest_.inputs), "input");
    for (const auto& d : manifest_.inputs) {
      if (d.id == *id) return open(&d, "input");
    }
    return fail("no such input device: " + *id);
  }

  Result<std::unique_ptr<AudioCaptureStream>> open_output_monitor(std::optional<std::string> id) override {
    if (id) {
      for (const auto& d : manifest_.outputs) {
        if (d.id == *id) return open(&d, "output");
      }
    }
    return open(find_default(manifest_.outputs), "output");
  }

 private:
  Result<std::vector<AudioEndpoint>> list(const std::vector<SimAudioDevice>& devices) const {
    // Affects listing only; devices can still be opened by id or as the default.
    if (manifest_.enumeration_error) return fail(*manifest_.enumeration_error);
    std::vector<AudioEndpoint> out;
    for (const auto& d : devices) out.push_back({d.id, d.name, d.is_default});
    return out;
  }

  // The first device marked default wins, else the first in the list, else null. The pointer
  // refers into manifest_, which does not change after construction.
  static const SimAudioDevice* find_default(const std::vector<SimAudioDevice>& devices) {
    for (const auto& d : devices) {
      if (d.is_default) return &d;
    }
    return devices.empty() ? nullptr : &devices.front();
  }

  Result<std::unique_ptr<AudioCaptureStream>> open(const SimAudioDevice* device, std::string_view direction) const {
    if (device == nullptr) return fail("no default " + std::string(direction) + " device");
    // Tested before the file is decoded, so this error wins over a missing or broken file.
    if (device->open_error) return fail(*device->open_error);
    // Without a file there are no samples, and deliver fills every fragment with silence at this
    // rate and channel count.
    DecodedAudio sound{.sample_rate_hz = device->rate, .channels = device->channels, .samples = {}};
    if (device->file) {
      auto decoded = decode_audio_file(*device->file);
      if (!decoded) return fail(decoded.error());
      // Replaces rate and channels as well, so the manifest's values for them do not count when a
      // file is given.
      sound = std::move(*decoded);
    }
    return std::unique_ptr<AudioCaptureStream>(new SimStream(*device, manifest_.pacing, std::move(sound)));
  }

  SimAudioManifest manifest_;
};

}  // namespace

std::shared_ptr<AudioSystem> make_audio_system(SimAudioManifest manifest) {
  return std::make_shared<SimAudioSystem>(std::move(manifest));
}

Result<std::shared_ptr<AudioSystem>> load_audio_system(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return fail(text.error().with_context("audio manifest " + path.string()));
  // The manifest's own folder is the base for its relative sound files.
  auto manifest = parse_audio_manifest(*text, path.parent_path());
  if (!manifest) return fail(manifest.error().with_context(path.string()));
  return make_audio_system(std::move(*manifest));
}

}  // namespace tolvex::platform::sim
