// local-service/tls_material: the test certificate authority and the server
// certificate that the local service presents on its HTTPS listener.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tolvex::local_service {

// The files of a TLS folder. `ca_file` is what clients trust; `cert_file` and
// `key_file` are the server's leaf certificate (127.0.0.1, ::1, localhost) and key.
struct TlsFiles {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// Makes sure `dir` holds ca.pem, cert.pem and key.pem. When any of them is
// missing, a new CA (its key kept in ca-key.pem) and a new leaf signed by it are
// created and every file is written atomically. Existing complete folders are
// used as they are. Not thread-safe against other writers of the same folder.
//
//   auto files = ensure_tls_material(dir);
//   if (!files) return fail(files.error());
[[nodiscard]] Result<TlsFiles> ensure_tls_material(const std::filesystem::path& dir);

}  // namespace tolvex::local_service
