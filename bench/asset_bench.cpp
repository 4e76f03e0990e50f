// asset_bench: the embedded web interface. Prints the number of packed files,
// their stored and file bytes, and the time serve_app_asset takes to answer
// every file and the largest one (lookup, decompression, content type),
// beside `brotli -d` decompressing the same stored streams in the same run
// (one process for all files, writing them out, and one for the largest,
// to /dev/null; the tool's start is part of its time, so the largest file is
// the fairer comparison).
//
//   build/main/bench/asset_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/assets.h"
#include "tolvex/web_assets.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Runs `brotli -d` over the files: one file to standard output (thrown
// away), several into files beside them. The milliseconds it took, or a
// negative value on failure.
double brotli_cli(const std::vector<std::filesystem::path>& files) {
  std::string command = files.size() == 1 ? "brotli -d -c" : "brotli -d -f -k";
  for (const auto& f : files) command += " " + quoted(f);
  command += files.size() == 1 ? " > /dev/null" : "";
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double elapsed = ms_since(start);
  return status == 0 ? elapsed : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  tolvex::host::AssetProvider assets(tolvex::generated::web_assets());
  const auto& entries = assets.table().entries;
  if (entries.empty()) {
    std::puts("no packed files");
    return 1;
  }
  std::uint64_t stored = 0;
  std::uint64_t files = 0;
  const tolvex::host::EmbeddedEntry* largest = &entries.front();
  for (const auto& e : entries) {
    stored += e.stored_size;
    files += e.file_size;
    if (e.file_size > largest->file_size) largest = &e;
  }
  std::printf("files: %zu, stored bytes: %llu, file bytes: %llu (%.1f %%)\n", entries.size(),
              static_cast<unsigned long long>(stored), static_cast<unsigned long long>(files),
              files == 0 ? 0.0 : 100.0 * static_cast<double>(stored) / static_cast<double>(files));
  std::printf("largest: %.*s, %llu stored, %llu file bytes\n", static_cast<int>(largest->key.size()),
              largest->key.data(), static_cast<unsigned long long>(largest->stored_size),
              static_cast<unsigned long long>(largest->file_size));

  auto serve = [&](const tolvex::host::EmbeddedEntry& e) {
    auto r = tolvex::host::serve_app_asset(assets, "tolvex://localhost" + std::string(e.key), "tolvex://localhost");
    return r.status == 200 && r.body.size() == e.file_size;
  };
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (const auto& e : entries) {
      if (!serve(e)) {
        std::printf("serving %.*s failed\n", static_cast<int>(e.key.size()), e.key.data());
        return 1;
      }
    }
  }
  const double all_ms = ms_since(start) / rounds;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) (void)serve(*largest);
  const double largest_ms = ms_since(start) / rounds;
  std::printf("serve_app_asset: all files %.3f ms, largest %.3f ms (mean of %d rounds)\n", all_ms, largest_ms, rounds);

  // The same streams through the brotli tool.
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path() / ("asset-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir, ec);
  std::vector<std::filesystem::path> paths;
  std::filesystem::path largest_path;
  std::size_t n = 0;
  for (const auto& e : entries) {
    auto path = dir / (std::to_string(n++) + ".br");
    auto bytes = assets.stored(e);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    paths.push_back(path);
    if (&e == largest) largest_path = path;
  }
  const double cli_all = brotli_cli(paths);
  const double cli_largest = brotli_cli({largest_path});
  std::filesystem::remove_all(dir, ec);
  if (cli_all < 0 || cli_largest < 0) {
    std::puts("brotli -d: not available or failed");
    return 0;
  }
  std::printf("brotli -d:       all files %.3f ms, largest %.3f ms (one run each, process start included)\n",
              cli_all, cli_largest);
  return 0;
}
