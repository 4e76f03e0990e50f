// local-service/live_audio: the live-transcription WebSocket on the HTTPS
// listener (/broadcast/app-audio-transcript/<session id>): it checks the
// handshake, decodes the MessagePack messages and their Opus packets, records
// what arrived in the service, and sends the text messages tests queue.
#pragma once

#include "server.h"
#include "service.h"

namespace tolvex::local_service {

// Routes WebSocket upgrades of that path to the live-audio handler. Both
// objects must outlive the io_context's run; everything runs on its thread.
//
//   install_live_audio(server, service);
void install_live_audio(Server& server, Service& service);

}  // namespace tolvex::local_service
