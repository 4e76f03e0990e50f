// detection: meeting detection as the rest of the program sees it: the
// meeting-platform vocabulary (kept in records, where the notification
// service's interface takes it) and the microphone-platform hint.
#pragma once

#include "records/meeting_platform.h"

namespace tolvex::detection {

using records::MeetingPlatform;
using records::meeting_platform_key;

// Which meeting platforms hold the microphone right now; built and kept up to
// date by the meeting detector. The recording manager only hands it on.
class MicMeetingPlatformHint;

}  // namespace tolvex::detection
