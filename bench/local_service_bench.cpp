// Benchmark: requests per second that the local service answers over one
// keep-alive HTTPS connection (GET /users/me with a valid token).
//
//   local_service_bench [N]   (default 2000 requests)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/local_service.h"

int main(int argc, char** argv) {
  using namespace tolvex::testing;
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: local_service_bench [N > 0]\n");
    return 2;
  }
  auto service = LocalService::start();
  if (!service) {
    std::fprintf(stderr, "local_service_bench: %s\n", service.error().message().c_str());
    return 1;
  }
  auto tokens = (*service)->mint_tokens();
  if (!tokens) {
    std::fprintf(stderr, "local_service_bench: %s\n", tokens.error().message().c_str());
    return 1;
  }
  HttpClient client = (*service)->https();
  // The first request opens the connection and does the TLS handshake.
  if (auto warm = client.get("/users/me", {bearer(tokens->access_token)}); !warm || warm->status != 200) {
    std::fprintf(stderr, "local_service_bench: warm-up request failed\n");
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    auto r = client.get("/users/me", {bearer(tokens->access_token)});
    if (!r || r->status != 200) {
      std::fprintf(stderr, "local_service_bench: request %ld failed\n", i);
      return 1;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  std::printf("local_service_bench: %ld requests in %.3f s: %.0f requests/second\n", n, elapsed.count(),
              static_cast<double>(n) / elapsed.count());
  return 0;
}
