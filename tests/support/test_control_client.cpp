/*
 * Talks to a running instance over a Unix stream socket, one JSON text per line. The shorthands
 * build a request object that ends up in request_text, which writes the line and then reads until
 * it meets one that is not an event. Event lines met on the way go to events_, which next_event
 * empties before it reads the socket. Bytes received past the last line taken stay in buffer_, so
 * reading must go through read_line.
 */
#include "support/test_control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/errno_text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/eventually.h"

namespace tolvex::testing {

namespace {
std::string os_error(std::string_view what) { return std::string(what) + ": " + errno_text(errno); }
}  // namespace

Result<TestControlClient> TestControlClient::connect(const std::filesystem::path& socket_path, Timeout timeout,
                                                     Timeout step) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // sun_path also needs room for the terminating null, which the copy below includes, so a path
  // that fills it exactly is refused.
  if (path.size() >= sizeof(address.sun_path)) return fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The instance may not listen yet: a refused connection is tried again.
  int connected = -1;
  std::string error;
  eventually(
      [&] {
        // Each attempt opens a new socket, since one whose connect failed is not reliably usable
        // again.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          error = os_error("socket");
          // Returning true ends the retries: waiting does not help when no socket can be created,
          // and connected stays -1.
          return true;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
          connected = fd;
          return true;
        }
        // Taken before the close, which may change errno.
        error = os_error("connect to " + path);
        ::close(fd);
        return false;
      },
      timeout, step);
  if (connected < 0) return fail(error);
  return TestControlClient(connected);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
TestControlClient::TestControlClient(TestControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), events_(std::move(other.events_)) {}

TestControlClient& TestControlClient::operator=(TestControlClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    events_ = std::move(other.events_);
  }
  return *this;
}

TestControlClient::~TestControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<json::Value> TestControlClient::read_line(Timeout timeout) {
  for (;;) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      // The line is removed before it is parsed, so an unreadable one is not met again; what
      // follows the newline stays for the next call.
      buffer_.erase(0, newline + 1);
      auto value = json::parse(line);
      if (!value) return fail(value.error().with_context("unreadable line `" + line + "`"));
      return value;
    }
    // The timeout bounds each wait for more bytes and starts anew with the next wait.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) return fail(os_error("poll"));
    if (ready == 0) return fail("no line within " + std::to_string(timeout.count()) + " ms");
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n < 0) return fail(os_error("read"));
    if (n == 0) return fail("the instance closed the connection");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<json::Value> TestControlClient::request_text(std::string_view line, Timeout timeout) {
  std::string data = std::string(line) + "\n";
  // send may take only part of the data, so the loop goes on from sent. MSG_NOSIGNAL turns a
  // closed peer into an error instead of a SIGPIPE that would by default end the test program.
  for (std::size_t sent = 0; sent < data.size();) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) return fail(os_error("send"));
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    auto value = read_line(timeout);
    if (!value) return value;
    if (value->is_object() && value->as_object()->contains("event")) {
      events_.push_back(std::move(*value));
      continue;
    }
    return value;
  }
}

Result<json::Value> TestControlClient::request(const json::Value& request, Timeout timeout) {
  return request_text(json::to_string(request), timeout);
}

Result<json::Value> TestControlClient::next_event(Timeout timeout) {
  if (!events_.empty()) {
    json::Value event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  // Returns the next line as it is, without looking for "event", so no answer may be outstanding.
  return read_line(timeout);
}

Result<json::Value> TestControlClient::invoke(std::string_view window, std::string_view command, json::Value args) {
  return request(json::Object{{"op", "invoke"}, {"window", window}, {"cmd", command}, {"args", std::move(args)}});
}
Result<json::Value> TestControlClient::emit(std::string_view event, json::Value payload) {
  return request(json::Object{{"op", "emit"}, {"event", event}, {"payload", std::move(payload)}});
}
Result<json::Value> TestControlClient::subscribe(std::string_view event) {
  return request(json::Object{{"op", "subscribe"}, {"event", event}});
}
Result<json::Value> TestControlClient::windows() { return request(json::Object{{"op", "windows"}}); }
std::optional<json::Value> TestControlClient::window(std::string_view label) {
  auto all = windows();
  const json::Array* list = all ? (*all)["value"].as_array() : nullptr;
  if (list == nullptr) return std::nullopt;
  for (const auto& w : *list) {
    if (w["label"] == json::Value(std::string(label))) return w;
  }
  return std::nullopt;
}
Result<json::Value> TestControlClient::exit(int code) { return request(json::Object{{"op", "exit"}, {"code", code}}); }
Result<json::Value> TestControlClient::advance(std::chrono::milliseconds by) {
  // The count is in milliseconds whatever unit the caller used: advance(std::chrono::seconds(2))
  // sends 2000.
  return request(json::Object{{"op", "advance"}, {"ms", static_cast<std::int64_t>(by.count())}});
}

bool TestControlClient::wait_ready(Timeout limit) {
  return eventually(
      [this] {
        // A failed request counts as not ready yet and is tried again.
        auto answer = invoke("main", "get_app_initialization_state");
        return answer && (*answer)["value"] == json::Value(true);
      },
      limit, std::chrono::milliseconds(10));
}

}  // namespace tolvex::testing
