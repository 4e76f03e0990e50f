// host: the application host. It owns the typed service registry, events
// between the native side and the pages, the window model and its backends'
// interface, the main-thread queue and run events, command invocation with
// exactly one answer per call (JSON, raw bytes or a failure value), plugin
// commands "plugin:<module>|<command>", per-web-view resource tables, progress
// channels, plugins and the bridge script the pages run.
#pragma once

#include "host/app_host.h"
#include "host/bridge.h"
#include "host/events.h"
#include "host/invoke.h"
#include "host/plugins.h"
#include "host/service_registry.h"
#include "host/windows.h"
