// backend: the program's one road to the service's HTTP API: the API client
// and its endpoint operations, the request middleware chain, the connectivity
// probe, the authentication manager with the sign-in callback and the
// current-user tasks, and the HTTP plugin through which the web UI sends its
// own requests over the same chain.
#pragma once

#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "backend/online_status.h"
