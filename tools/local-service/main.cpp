// tolvex-local-service: a stand-in for the backend, object storage and the
// connectivity probe on 127.0.0.1, for integration tests and local runs.
//
//   tolvex-local-service --port 0 --http-port 0 --tls-dir DIR --port-file FILE [--update-key FILE] [--data-dir DIR]
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live_audio.h"
#include "platform/files.h"
#include "server.h"
#include "service.h"
#include "tls_material.h"
#include "update_signing.h"

namespace {

namespace ls = tolvex::local_service;

// Port 0 lets the system pick a free port. An empty port_file or update_key means that step is
// skipped, and the default directories are relative to the working directory.
struct Arguments {
  std::uint16_t https_port = 0;
  std::uint16_t http_port = 0;
  std::filesystem::path port_file;
  std::filesystem::path tls_dir = "local-service-tls";
  std::filesystem::path update_key;
  std::filesystem::path data_dir = "local-service-data";
};

constexpr std::string_view kUsage =
    "usage: tolvex-local-service [--port N] [--http-port M] [--port-file FILE] [--tls-dir DIR]"
    " [--update-key FILE] [--data-dir DIR]\n";

// Parses into a wider type so that 65536 is refused instead of wrapping to 0. Trailing characters,
// signs and empty text are refused too, and out is left untouched on failure.
bool parse_port(std::string_view text, std::uint16_t& out) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

tolvex::Result<Arguments> parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help") return tolvex::fail(std::string(kUsage));
    // Runs before the flag name is checked, so an unknown flag in last place is reported as
    // missing its value.
    if (i + 1 >= argc) return tolvex::fail("missing value for " + std::string(flag));
    // Takes the next argument whatever it looks like and steps past it. When a flag is repeated,
    // the last value wins.
    const std::string_view value = argv[++i];
    if (flag == "--port") {
      if (!parse_port(value, args.https_port)) return tolvex::fail("invalid --port " + std::string(value));
    } else if (flag == "--http-port") {
      if (!parse_port(value, args.http_port)) return tolvex::fail("invalid --http-port " + std::string(value));
    } else if (flag == "--port-file") {
      args.port_file = value;
    } else if (flag == "--tls-dir") {
      args.tls_dir = value;
    } else if (flag == "--update-key") {
      args.update_key = value;
    } else if (flag == "--data-dir") {
      args.data_dir = value;
    } else {
      return tolvex::fail("unknown option " + std::string(flag));
    }
  }
  return args;
}

}  // namespace

// Exit code 2 means bad arguments, 1 a failed startup step, and 0 an end by signal. Each step
// returns at once on failure, so the port file is written only by a server that is already
// listening.
int main(int argc, char** argv) {
  auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "tolvex-local-service: %s\n%s", args.error().message().c_str(), kUsage.data());
    return 2;
  }
  auto tls = ls::ensure_tls_material(args->tls_dir);
  if (!tls) {
    std::fprintf(stderr, "tolvex-local-service: %s\n", tls.error().message().c_str());
    return 1;
  }

  std::optional<ls::UpdateKey> update_key;
  if (!args->update_key.empty()) {
    auto key = ls::UpdateKey::load(args->update_key);
    if (!key) {
      std::fprintf(stderr, "tolvex-local-service: %s\n", key.error().message().c_str());
      return 1;
    }
    update_key = std::move(*key);
  }

  // One thread calls run(), so the handlers share the service without locks.
  boost::asio::io_context io(1);
  ls::Server server(io, {.https_port = args->https_port, .http_port = args->http_port, .tls = *tls});
  ls::Service service;
  if (update_key) service.set_update_key(std::move(*update_key));
  service.set_data_dir(args->data_dir);
  if (auto loaded = service.load_state(); !loaded) {
    std::fprintf(stderr, "tolvex-local-service: %s\n", loaded.error().message().c_str());
    return 1;
  }
  // The handlers capture the service by reference and are set before listen(), so the first
  // connection already finds them. Without a handler the server would answer 503.
  server.set_handler([&service](const ls::Request& request) { return service.handle(request); });
  server.set_stream_handler([&service](const ls::Request& head) { return service.stream(head); });
  ls::install_live_audio(server, service);
  // Binds both ports right away, but connections are accepted only once io.run() starts; until
  // then the system queues them. That is why the ports can be announced before the loop runs.
  if (auto listening = server.listen(); !listening) {
    std::fprintf(stderr, "tolvex-local-service: %s\n", listening.error().message().c_str());
    return 1;
  }
  // With --port 0 the real number is known only after listen().
  service.set_https_port(server.https_port());

  if (!args->port_file.empty()) {
    const std::string ports = "{\"https\":" + std::to_string(server.https_port()) +
                              ",\"http\":" + std::to_string(server.http_port()) + "}\n";
    // A test may be polling for this file, so it must appear complete. Its content looks like
    // {"https":50001,"http":50002}.
    if (auto written = tolvex::platform::write_file_atomic(args->port_file, ports); !written) {
      std::fprintf(stderr, "tolvex-local-service: %s\n", written.error().message().c_str());
      return 1;
    }
  }
  std::fprintf(stdout, "tolvex-local-service: https://127.0.0.1:%u http://127.0.0.1:%u ca=%s\n",
               static_cast<unsigned>(server.https_port()), static_cast<unsigned>(server.http_port()),
               tls->ca_file.string().c_str());
  // Output to a pipe is buffered in full, and io.run() blocks from here on, so without the flush a
  // parent process would wait for this line.
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stops new connections, then makes run() return without waiting for the open ones to finish.
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    io.stop();
  });
  // Blocks until the signal handler stops the loop; the pending accepts and the signal wait keep
  // it supplied with work.
  io.run();
  return 0;
}
