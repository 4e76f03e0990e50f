// support/http_proxy: a tiny HTTP proxy on 127.0.0.1 for tests. It forwards
// plain-http requests sent in absolute form and opens CONNECT tunnels, and
// records each request line with the Proxy-Authorization header it carried.
// Each connection is served on its own thread over plain sockets.
//
//   tolvex::testing::HttpProxy proxy;
//   client options: .proxies = {{.url = proxy.url()}}
//   proxy.requests()[0].request_line == "CONNECT 127.0.0.1:8443 HTTP/1.1"
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"

namespace tolvex::testing {

// What the proxy saw of one request.
struct ProxiedRequest {
  std::string request_line;  // "CONNECT host:port HTTP/1.1", "GET http://host:port/path HTTP/1.1"
  std::string method;
  std::string target;
  // Empty when the header was absent; if it is repeated, the last value stays.
  std::optional<std::string> proxy_authorization;
};

// Listens on a free port of 127.0.0.1 until destroyed; the destructor closes
// every connection and joins every thread.
class HttpProxy {
 public:
  HttpProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("proxy: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("proxy: bind/listen failed");
    }
    socklen_t size = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  // Wakes the threads before joining them: shutdown makes a blocked recv or accept return, which
  // closing the descriptor would not reliably do.
  ~HttpProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Only the accept loop adds to threads_, so the list is final once that thread has ended.
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // The threads are joined outside the lock, because a finishing serve takes mutex_ in release
      // and the two would wait for each other.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // The running threads hold this object's address, so it can be neither copied nor moved.
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or with credentials in front of the host.
  [[nodiscard]] std::string url(std::string_view userinfo = {}) const {
    std::string out = "http://";
    if (!userinfo.empty()) out.append(userinfo).append("@");
    return out + "127.0.0.1:" + std::to_string(port_);
  }
  // A request is recorded before its upstream is contacted, so those answered with 400 or 502 are
  // listed too; a connection that ends before its head is complete leaves no entry.
  [[nodiscard]] std::vector<ProxiedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      std::lock_guard lock(mutex_);
      // stopping_ is checked under the lock the destructor sets it under: a connection registered
      // earlier is shut down there, and a later one is closed here. Otherwise a serve thread could
      // block in recv with nobody to wake it.
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Registers an fd so the destructor can wake its reader; false when stopping.
  bool track(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    open_fds_.push_back(fd);
    return true;
  }
  void release(int fd) {
    {
      // The number leaves the list before the close: once closed it may be reused, and the
      // destructor could then shut down an unrelated descriptor.
      std::lock_guard lock(mutex_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  }

  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a closed peer into an error return instead of a SIGPIPE.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }

  // A connected socket to "host:port" (brackets allowed around an IPv6 host); -1 on failure.
  static int connect_to(std::string_view authority) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443"
    // gives port "443" and, without its brackets, host "::1".
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return -1;
    std::string host(authority.substr(0, colon));
    const std::string port(authority.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // A name can resolve to several addresses; they are tried in order until one connects.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
    return fd;
  }

  // Copies bytes both ways until both sides have ended or one fails; with
  // `end_with_b`, until `b` ends.
  static void relay(int a, int b, bool end_with_b) {
    bool a_open = true;
    bool b_open = true;
    char buffer[16384];
    while (a_open || b_open) {
      pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = i == 0 ? a : b;
        const int to = i == 0 ? b : a;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0) return;
        // Zero bytes mean that this side has finished sending. The end is passed on as a
        // half-close, so the other direction can still deliver its remaining bytes; a forwarded
        // request stops at the upstream's end without waiting for the client's.
        if (n == 0) {
          if (i == 1 && end_with_b) return;
          (i == 0 ? a_open : b_open) = false;
          ::shutdown(to, SHUT_WR);
          continue;
        }
        if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  void serve(int client) {
    std::string head;
    char buffer[4096];
    std::size_t end = std::string::npos;
    // A read can stop inside the head or run past it, so the text is searched again after each
    // one. A head that reaches 65536 bytes without its blank line is dropped unanswered.
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) {
      release(client);
      return;
    }
    const std::string rest = head.substr(end + 4);
    head.resize(end + 2);

    ProxiedRequest seen;
    const auto line_end = head.find("\r\n");
    seen.request_line = head.substr(0, line_end);
    const auto sp1 = seen.request_line.find(' ');
    const auto sp2 = seen.request_line.find(' ', sp1 + 1);
    seen.method = seen.request_line.substr(0, sp1);
    seen.target = seen.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = sp2 == std::string::npos ? "HTTP/1.1" : seen.request_line.substr(sp2 + 1);
    std::vector<std::string> kept;  // header lines passed on
    for (std::size_t at = line_end + 2; at < head.size();) {
      const auto next = head.find("\r\n", at);
      const std::string line = head.substr(at, next - at);
      at = next + 2;
      const auto colon = line.find(':');
      const std::string name = lower(line.substr(0, colon));
      // These headers concern only the hop between client and proxy, so they are not passed
      // upstream; a forwarded request gets its own Connection header below.
      if (name == "proxy-authorization") {
        seen.proxy_authorization = std::string(ascii_trim_start(std::string_view(line).substr(colon + 1), " "));
      } else if (name != "proxy-connection" && name != "connection") {
        kept.push_back(line);
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }

    std::string authority;
    std::string forward;  // what goes upstream first
    if (seen.method == "CONNECT") {
      authority = seen.target;
      forward = rest;
    } else if (seen.target.starts_with("http://")) {
      const auto path_at = seen.target.find('/', 7);
      authority = seen.target.substr(7, path_at - 7);
      if (authority.find(':') == std::string::npos) authority += ":80";
      forward = seen.method + " " + (path_at == std::string::npos ? "/" : seen.target.substr(path_at)) + " " +
                version + "\r\n";
      for (const auto& line : kept) forward += line + "\r\n";
      // Asks the upstream to close after its answer, which is the end relay waits for; a client
      // connection therefore carries one forwarded request.
      forward += "Connection: close\r\n\r\n" + rest;
    } else {
      (void)write_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      release(client);
      return;
    }

    const int upstream = connect_to(authority);
    if (upstream < 0 || !track(upstream)) {
      // When track refuses, the descriptor is on no list, so it is closed directly instead of
      // through release.
      if (upstream >= 0) ::close(upstream);
      (void)write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      release(client);
      return;
    }
    bool ok = true;
    // A CONNECT client waits for this answer before it uses the tunnel, so it must go out ahead of
    // any upstream bytes.
    if (seen.method == "CONNECT") ok = write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (ok && !forward.empty()) ok = write_all(upstream, forward);
    // A forwarded request ends with its answer: the upstream closes after it.
    if (ok) relay(client, upstream, seen.method != "CONNECT");
    release(upstream);
    release(client);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;  // guards every member below
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<ProxiedRequest> requests_;
};

}  // namespace tolvex::testing
