// app/live_transcription: live transcription's view of the API client and the
// sign-in, which the backend wiring registers and the tests of the live
// stream's users run as the program does.
#pragma once

#include <memory>

#include "audio/network_sink.h"
#include "backend/api_client.h"
#include "backend/auth_manager.h"

namespace tolvex::app {

// The API base and headers, the token pair and its refresh, the current user,
// over `api` and `auth`.
[[nodiscard]] std::shared_ptr<audio::LiveTranscriptionBackend> make_live_transcription_backend(
    std::shared_ptr<backend::TolvexApiClient> api, std::shared_ptr<backend::AuthManager> auth);

}  // namespace tolvex::app
