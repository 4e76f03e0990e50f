// Storage upload benchmark: one large sparse file (2 GB by default) posted to
// the local service's object storage through a presigned form, by
// `uploads::upload_to_storage` (the file read piece by piece as the body goes
// out) and by `curl -F` to the same endpoint, alternately, `--rounds` times
// each (2 by default) in the same run, the file read once before the timed
// rounds so that both read it from the page cache, with the service keeping only each
// object's size and digest. Prints the best wall time and the CPU time of
// each, "ratio: upload_2gb <ours / curl>" of the best times (goal: at most
// 1.2) and the growth of our peak resident set over our uploads,
// "upload_rss_growth_mb <MB>" (goal: under 32 MB, whatever the file's size).
//
//   upload_bench [--size-mb N] [--rounds R]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "net/trust.h"
#include "runtime/runtime.h"
#include "support/local_service.h"
#include "uploads/requests.h"

namespace fs = std::filesystem;
using tolvex::testing::LocalService;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "upload_bench: %s\n", message.c_str());
  std::exit(1);
}

// The peak resident set of this process in kB (VmHWM).
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct Grant {
  std::string url;
  std::map<std::string, std::string> fields;
};

Grant presign(LocalService& service, const std::string& token) {
  auto client = service.https();
  auto r = client.post("/crash-reports/generate-presigned-post", "", {{"Authorization", "Bearer " + token}});
  if (!r || r->status != 200) die("presign failed");
  auto value = tolvex::json::parse(r->body);
  if (!value) die("presign answer is not JSON");
  Grant g;
  g.url = *(*value)["url"].as_string();
  for (const auto& [name, v] : *(*value)["fields"].as_object()) g.fields[name] = *v.as_string();
  return g;
}

std::string digest_of(LocalService& service, const std::string& key) {
  auto digest = service.stored_object_digest(key);
  if (!digest || !*digest) die("no object stored under " + key);
  return (*digest)->sha256 + " (" + std::to_string((*digest)->size) + " bytes)";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds(int who) {
  rusage r{};
  getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double best_s = 1e18;
  double cpu_s = 0;
  std::string digest;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mb = 2048;
  int rounds = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--size-mb" && i + 1 < argc) {
      size_mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (flag == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: upload_bench [--size-mb N] [--rounds R]\n");
      return 2;
    }
  }
  auto started_service = LocalService::start();
  if (!started_service) die(started_service.error().message());
  LocalService& service = **started_service;
  if (!service.keep_object_digests_only(true)) die("cannot switch the service to digests");
  auto tokens = service.mint_tokens();
  if (!tokens) die(tokens.error().message());
  auto trust = tolvex::net::load_trust_set(service.ca_file());
  if (!trust) die(trust.error().message());
  tolvex::net::install_trust(*trust);

  const fs::path file = service.folder() / "big.bin";
  {
    std::ofstream(file, std::ios::binary) << "start";
  }
  fs::resize_file(file, size_mb << 20);  // sparse: no disk is written
  // Read once before the timed rounds, so that no upload pays for filling the
  // page cache with the file's pages while the other reads them cached.
  {
    std::ifstream in(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    }
  }
  tolvex::runtime::Runtime rt;

  // Warm-up: the transport thread, the TLS set-up and their allocations are
  // made before the resident set is measured.
  {
    const Grant g = presign(service, tokens->access_token);
    auto warm = rt.block_on(tolvex::uploads::upload_to_storage(g.url, g.fields, "warm.bin",
                                                               tolvex::uploads::StorageContent::bytes("warm"), nullptr));
    if (!warm || !*warm) die("warm-up upload failed");
  }

  Run ours;
  Run theirs;
  const long rss_before = peak_rss_kb();
  for (int round = 0; round < rounds; ++round) {
    const Grant g = presign(service, tokens->access_token);
    auto content = tolvex::uploads::StorageContent::file(file);
    if (!content) die(content.error().message());
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    auto uploaded = rt.block_on(
        tolvex::uploads::upload_to_storage(g.url, g.fields, "big.bin", std::move(*content), [](std::uint8_t) {}));
    ours.best_s = std::min(ours.best_s, seconds_since(start));
    ours.cpu_s += cpu_seconds(RUSAGE_SELF) - cpu_start;
    if (!uploaded || !*uploaded) {
      die("our upload failed: " + (uploaded ? uploaded->error().message : uploaded.error().message()));
    }
    ours.digest = digest_of(service, g.fields.at("key"));

    const Grant c = presign(service, tokens->access_token);
    std::string command = "curl -sS -o /dev/null -w '%{http_code}' --cacert '" + service.ca_file().string() + "'";
    for (const auto& [name, value] : c.fields) command += " -F '" + name + "=" + value + "'";
    command += " -F 'file=@" + file.string() + ";filename=big.bin;type=application/octet-stream' '" + c.url + "'";
    const double child_cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const auto curl_start = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) die("cannot run curl");
    char status[16] = {};
    const std::size_t got = std::fread(status, 1, sizeof status - 1, pipe);
    const int exit_code = ::pclose(pipe);
    theirs.best_s = std::min(theirs.best_s, seconds_since(curl_start));
    theirs.cpu_s += cpu_seconds(RUSAGE_CHILDREN) - child_cpu_start;
    if (exit_code != 0 || std::string(status, got) != "204") {
      die("curl upload failed: status " + std::string(status, got));
    }
    theirs.digest = digest_of(service, c.fields.at("key"));
    if (ours.digest != theirs.digest) die("the two objects differ: " + ours.digest + " vs " + theirs.digest);
  }
  const long rss_after = peak_rss_kb();
  const auto mb = static_cast<double>(size_mb);
  std::printf("upload_bench: %llu MB sparse file, %d rounds, object %s\n", static_cast<unsigned long long>(size_mb),
              rounds, ours.digest.c_str());
  std::printf("upload_bench: upload_to_storage best %.2f s (%.0f MB/s), cpu %.2f s per upload\n", ours.best_s,
              mb / ours.best_s, ours.cpu_s / rounds);
  std::printf("upload_bench: curl -F best %.2f s (%.0f MB/s), cpu %.2f s per upload\n", theirs.best_s,
              mb / theirs.best_s, theirs.cpu_s / rounds);
  std::printf("ratio: upload_2gb %.3f\n", ours.best_s / theirs.best_s);
  std::printf("upload_rss_growth_mb %.1f\n", static_cast<double>(rss_after - rss_before) / 1024.0);
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
