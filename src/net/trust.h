// net/trust: the TLS trust set of every client of the program (HTTP and
// WebSocket): the system roots plus, in a development-tier build only, the
// certificate authorities of one extra CA file (the local service's test CA).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tolvex::net {

// What a TLS client trusts. A value; copy freely, any thread.
//
//   auto trust = net::load_trust_set(config.ca_file);   // dev tier: adds the file's CAs
//   if (trust) net::install_trust(*trust);
struct TrustSet {
  // PEM text of the extra authorities; empty: the system roots alone.
  std::string extra_ca_pem;
  // Where `extra_ca_pem` was read from; empty when there is none.
  std::filesystem::path extra_ca_file;

  [[nodiscard]] bool has_extra() const noexcept { return !extra_ca_pem.empty(); }
};

// The system roots, plus the authorities in `extra_ca_file` when this is a
// development-tier build (any other build ignores the file). Fails when the
// file cannot be read or holds no PEM certificate.
[[nodiscard]] Result<TrustSet> load_trust_set(const std::optional<std::filesystem::path>& extra_ca_file);

// Replaces the process-wide trust set; clients built afterwards use it.
// Thread-safe.
void install_trust(TrustSet trust);

// load_trust_set + install_trust: the one call the set-up makes with the
// configuration's `ca_file`. On failure the trust set is unchanged.
[[nodiscard]] Result<void> configure_trust(const std::optional<std::filesystem::path>& extra_ca_file);

// The process-wide trust set (the system roots until configured). Thread-safe.
[[nodiscard]] std::shared_ptr<const TrustSet> trust_set();

}  // namespace tolvex::net
