// records: every record the program stores or exchanges, each described once
// so that its JSON text form, its JSON value form (the key/value store files)
// and its debug text follow from the same field table; plus the shared date-
// time and UUID helpers. Readers follow one set of rules: exact keys, unknown
// keys skipped, repeated keys refused, no partial records.
//   auto state = json::from_value<records::CaptureState>(stored);
//   auto text = json::to_text(*state);
#pragma once

#include "records/api_user.h"
#include "records/audio_device.h"
#include "records/auth_state.h"
#include "records/backend_records.h"
#include "records/backend_session.h"
#include "records/capture_options.h"
#include "records/capture_state.h"
#include "records/exit_state.h"
#include "records/http_plugin_error.h"
#include "records/legacy_queue_item.h"
#include "records/live_transcription.h"
#include "records/meeting_platform.h"
#include "records/notification_payload.h"
#include "records/queue_item.h"
#include "records/recent_reports.h"
#include "records/recording_state.h"
#include "records/settings.h"
#include "records/start_recording_params.h"
#include "records/support_ticket.h"
#include "records/date_time.h"
#include "records/ui_payloads.h"
#include "records/user_metadata.h"
#include "records/uuid.h"
