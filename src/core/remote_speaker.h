// core/remote_speaker: the name of the remote participant who is speaking,
// shared between the speaker identification that writes it and the
// live-transcription stream that reads it for every packet, and the switch
// that splits the stream's speakers by source.
#pragma once

#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/feature_gates.h"

namespace tolvex::core {

// A reader/writer lock over an optional display name; empty until a writer
// stores one. One instance is registered at set-up and never replaced.
//
// Threading: any thread. Each lock is held only for the copy or the swap.
//
//   slot->set("Ada Lovelace");
//   std::optional<std::string> name = slot->get();
class RemoteSpeakerSlot {
 public:
  [[nodiscard]] std::optional<std::string> get() const {
    const std::shared_lock lock(mutex_);
    return name_;
  }
  void set(std::optional<std::string> name) {
    const std::unique_lock lock(mutex_);
    name_.swap(name);
  }
  void clear() { set(std::nullopt); }

 private:
  mutable std::shared_mutex mutex_;  // guards name_
  std::optional<std::string> name_;
};

inline constexpr OverridableGate kDiarizationSplitGate{"TOLVEX_DESKTOP_DIARIZATION_SPLIT",
                                                       "desktop_diarization_split"};

// Whether the live stream and the frame uploads tell the user's speech from
// the remote side's. The variable counts only when its trimmed value is
// exactly "1" (on) or "0" (off), so "true" and "false" fall through, unlike
// the other gates' overrides; then the gate service's answer; false without
// a service (`gates` null). Any thread.
//
//   bool split = core::diarization_split_enabled(app.try_state<core::FeatureGates>().get());
[[nodiscard]] bool diarization_split_enabled(FeatureGates* gates);

}  // namespace tolvex::core
