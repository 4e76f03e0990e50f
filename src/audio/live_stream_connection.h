// audio/live_stream_connection: one TLS WebSocket connection of the
// live-transcription stream, for the network sink: the handshake (resolve,
// connect, TLS with the host's certificate checked, the upgrade with the
// sink's headers), message writes and reads, and the close. The socket and
// TLS libraries stay inside the implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/live_stream_messages.h"
#include "base/error.h"
#include "net/request.h"
#include "runtime/executor.h"

namespace tolvex::audio {

inline constexpr std::uint16_t kNormalCloseCode = 1000;

// The client TLS context over the process's trust set, shared by the
// connections of one sink.
class LiveStreamTls;
// Fails when the TLS context cannot take the trust set.
[[nodiscard]] Result<std::shared_ptr<LiveStreamTls>> make_live_stream_tls();

// One open connection.
//
// Threading: its awaitables run on the executor of the coroutine that opened
// it, one write and one read at a time; `closer` may be called from any
// thread.
//
//   auto attempt = co_await LiveStreamConnection::open(*tls, endpoint, target, headers);
//   if (auto* c = std::get_if<LiveStreamConnection::Connected>(&attempt)) co_await c->connection->write(message);
class LiveStreamConnection {
 public:
  struct Connected {
    std::shared_ptr<LiveStreamConnection> connection;
  };
  // The service answered the upgrade with another status.
  struct Refused {
    unsigned status = 0;
    std::string body;
  };
  struct Failed {
    std::string error;
  };
  using Attempt = std::variant<Connected, Refused, Failed>;

  // A connection to `endpoint` asking for `target` with `headers`; the TCP
  // connect and the TLS handshake have 30 s. Awaited on the executor the
  // connection is to run on.
  [[nodiscard]] static runtime::Awaitable<Attempt> open(LiveStreamTls& tls, const LiveEndpoint& endpoint,
                                                        std::string target, net::Headers headers);

  ~LiveStreamConnection();
  LiveStreamConnection(const LiveStreamConnection&) = delete;
  LiveStreamConnection& operator=(const LiveStreamConnection&) = delete;

  // One binary message; the error is the socket's.
  [[nodiscard]] runtime::Awaitable<Result<void>> write(const std::string& message);

  // The next message of the service and whether it was text; none once the
  // connection has ended.
  struct Message {
    std::string data;
    bool text = false;
  };
  [[nodiscard]] runtime::Awaitable<std::optional<Message>> read();

  // Sends the closing frame with `code`, waiting at most 2 s for the
  // service's answer.
  [[nodiscard]] runtime::Awaitable<void> close(std::uint16_t code);
  // Closes the socket now (a pending read or write ends with an error).
  void close_socket();
  // Closes the socket on the connection's executor, from any thread.
  [[nodiscard]] std::function<void()> closer() const;
  // Runs `work` beside the caller on the connection's executor; `keep_alive`
  // is held until it ends.
  void spawn(runtime::Awaitable<void> work, std::shared_ptr<const void> keep_alive);

  struct Impl;

 private:
  explicit LiveStreamConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvex::audio
