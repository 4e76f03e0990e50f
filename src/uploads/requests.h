// uploads/requests: the requests only the item upload makes: the presigned
// post, the recording's registration, and the upload of a file to object
// storage through a presigned post (which the crash report uses too).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/api_client.h"
#include "base/error.h"
#include "platform/file_io.h"
#include "records/backend_session.h"
#include "runtime/executor.h"

namespace tolvex::uploads {

// POST /recordings/generate-presigned-post?session_id=..&recording_filename=..
// (form-encoded, no body) through the middleware. Errors: "presign request
// failed: <cause>", "presign failed: status=<status> url=<url> body=<body>",
// "presign parse failed: <cause>".
[[nodiscard]] runtime::Awaitable<Result<records::PresignPostResp>> generate_presigned_post(
    const backend::TolvexApiClient& api, std::string session_id, std::string file_name);

// The recording's registration (POST /recordings).
struct RecordingRegistration {
  std::string session_id;
  std::optional<std::string> recording_id;
  std::optional<std::string> file_name;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> calendar_event_id;
};

// With a recording id the first form {"session_id","id"[,"start_time"]
// [,"end_time"]} is posted: 2xx or 409 is success; any other status falls
// back to the second form {"id","file_name","title","start_time"?,
// "end_time"?,"calendar_event_id"?,"session_id"}. There 2xx is success, and a
// 409 is success once GET /recordings/<id> (tried twice) finds the recording
// ("create_recording 409 conflict but verification failed: <cause>"
// otherwise); without an id a 409 is taken for success with a warning.
// Other errors: "create recording failed: <cause>", "create recording failed:
// status=<status> body=<body>".
[[nodiscard]] runtime::Awaitable<Result<void>> create_recording(const backend::TolvexApiClient& api,
                                                                RecordingRegistration registration);

// What goes into the storage upload's file part: bytes in memory, or a file
// that is read piece by piece while the body is sent (never whole).
class StorageContent {
 public:
  [[nodiscard]] static StorageContent bytes(std::string data);
  // Opens `path` and takes its size; the open or size error otherwise
  // ("failed to read file <path>: <cause>").
  [[nodiscard]] static Result<StorageContent> file(const std::filesystem::path& path);

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend struct StorageBody;
  StorageContent() = default;
  std::string bytes_;
  std::shared_ptr<platform::InputFile> file_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// The progress in percent, called on the transport's thread: it must be quick.
using UploadProgress = std::function<void(std::uint8_t percent)>;

struct StorageUploadOptions {
  std::chrono::milliseconds total_timeout = std::chrono::seconds(1800);
};

// Why a storage upload failed: the error text, and for a file whose read
// failed while it was sent, that failure ("failed to read file <path>: <cause>").
struct StorageUploadError {
  std::string message;
  std::optional<std::string> read_failure;
};

// The multipart body's boundary: "----tolvexboundary" + a new v4 UUID.
[[nodiscard]] std::string new_multipart_boundary();

// POSTs a multipart form to `url` on a client of its own (no middleware, no
// application headers, no authorization; `options.total_timeout`): the
// `fields` in map order, then the part "file" named `file_name` with
// Content-Type application/octet-stream and `content`, sent as a stream with
// Content-Type "multipart/form-data; boundary=<boundary>" and its
// Content-Length. The body goes out in chunks of 1 % of its length (at least
// 100 bytes); after each chunk `progress` gets the share handed over so far,
// rounded, so one call per chunk, the last with 100. A field name, file name
// or value that would break the form (CR, LF, or a double quote in a name)
// is refused before anything is sent. Errors: "s3 upload refused: <why>",
// "s3 upload (post) failed: timeout=.. request=.. status=.. body=.. source=..
// err=..", "s3 upload failed: status=<status> body=<body>".
[[nodiscard]] runtime::Awaitable<std::expected<void, StorageUploadError>> upload_to_storage(
    std::string url, std::map<std::string, std::string> fields, std::string file_name, StorageContent content,
    UploadProgress progress, StorageUploadOptions options = {});

}  // namespace tolvex::uploads
