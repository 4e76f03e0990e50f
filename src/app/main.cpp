// app: process entry. For now the binary starts, reports its tier and version and
// exits; the instance modes and set-up steps are composed here as they are built.
#include <cstdio>

#include "tolvex/tier.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--check-screen-permission") return 1;
  }
  std::printf("tolvex-desktop %.*s (%.*s tier)\n", static_cast<int>(tolvex::kAppVersion.size()),
              tolvex::kAppVersion.data(), static_cast<int>(tolvex::kTierName.size()),
              tolvex::kTierName.data());
  return 0;
}
