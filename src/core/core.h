// core: the application core's services. It owns the build-time
// configuration and its development override, the logging set-up, the
// interfaces the core reads the user, error reporting and analytics through,
// the settings service, autostart management, the one-time settings
// recoveries, the app-state store with the pending-session markers, the
// onboarding progress, the focus tracker, the feature-gate interface with
// the environment's gate rule, the background-service interface with its
// interval loop, the remote-speaker slot with the diarization split switch,
// the metrics interface and the forced-update blocker.
#pragma once

#include "core/analytics.h"
#include "core/app_settings.h"
#include "core/app_state.h"
#include "core/autostart.h"
#include "core/background_service.h"
#include "core/config.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "core/feature_gates.h"
#include "core/forced_update_blocker.h"
#include "core/focus_tracker.h"
#include "core/host_pattern.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/onboarding.h"
#include "core/recoveries.h"
#include "core/remote_speaker.h"
