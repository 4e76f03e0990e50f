/*
 * Makes the HTTP calls that carry one recording to the service: ask for a presigned post, send the
 * file to object storage with it, then register the recording. The calls to the service go through
 * the API client's middleware, while the storage upload builds its own client and streams a
 * multipart body. That body is a chain of pull sources: the transport pulls from a metering
 * wrapper, which pulls from the form, which reads the file in pieces. The content's size is fixed
 * before sending, because the declared length and the progress both derive from it. Failures come
 * back as text, and a failed local read travels beside the transport's error in a shared slot.
 */
#include "uploads/requests.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "json/debug.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/http_client.h"
#include "net/multipart.h"
#include "records/uuid.h"

namespace tolvex::uploads {

namespace {

// Redirects count as failures too: a 302 is as unsuccessful here as a 500.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// A body that cannot be read becomes an empty string, so a read error never hides the HTTP status
// the caller is about to report or judge.
runtime::Awaitable<std::string> body_or_empty(net::Response& response) {
  auto text = co_await response.body.read_all();
  co_return text ? std::move(*text) : std::string();
}

// A request built outside any coroutine (g++ 12 and braced temporaries in
// coroutine bodies).
net::Request json_post(std::string url, std::string body) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back(net::Header{"Content-Type", "application/json"});
  request.body = net::RequestBody::bytes(std::move(body));
  return request;
}

// The short form carries neither file name nor calendar event. create_recording posts it only when
// there is a recording id, so the empty default for "id" is not reached from there.
std::string first_form(const RecordingRegistration& r) {
  json::Object body{{"session_id", r.session_id}, {"id", r.recording_id.value_or("")}};
  if (r.start_time) body.set("start_time", *r.start_time);
  if (r.end_time) body.set("end_time", *r.end_time);
  return json::to_string(json::Value(std::move(body)));
}

// The file name fills two fields with different defaults: "talk.m4a" becomes both file_name and
// title, while no name gives "recording.m4a" and "Recording".
std::string second_form(const RecordingRegistration& r) {
  json::Object body{{"id", r.recording_id.value_or("")},
                    {"file_name", r.file_name.value_or("recording.m4a")},
                    {"title", r.file_name.value_or("Recording")}};
  if (r.start_time) body.set("start_time", *r.start_time);
  if (r.end_time) body.set("end_time", *r.end_time);
  if (r.calendar_event_id) body.set("calendar_event_id", *r.calendar_event_id);
  body.set("session_id", r.session_id);
  return json::to_string(json::Value(std::move(body)));
}

// A form name or file name must not close its quotes or its header line.
bool breaks_form(std::string_view name) { return name.find_first_of("\r\n\"") != std::string_view::npos; }

// Keeps an absent text (None) distinct from an empty one (Some("")) in error messages.
std::string option_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + json::debug_string(*text) + ")" : "None";
}

// The chunk size of a body of `length` bytes: 1 % of it in single precision,
// truncated (saturating), at least 100.
std::uint64_t chunk_size_for(std::uint64_t length) {
  // A body of 1,000,000 bytes gives chunks of 10,000; one of 5,000 bytes gives 50, which the
  // minimum raises to 100.
  const float share = static_cast<float>(length) * 0.01f;
  // The largest 64-bit value rounds up to 2^64 as a float, so the comparison must be >=:
  // converting a float of that size back to the integer type would be undefined.
  const auto most = static_cast<float>(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t chunk = share >= most ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(share);
  return std::max<std::uint64_t>(chunk, 100);
}

// Rounds to the nearest whole percent: 12,300 of 1,000,000 bytes is 1.23 and gives 1. `length`
// must not be zero; the clamp only keeps the result within the range of the return type.
std::uint8_t percent_of(std::uint64_t sent, std::uint64_t length) {
  const float p = static_cast<float>(sent) / static_cast<float>(length) * 100.0f;
  const long rounded = std::lround(p);
  return static_cast<std::uint8_t>(std::clamp<long>(rounded, 0, 255));
}

}  // namespace

runtime::Awaitable<Result<records::PresignPostResp>> generate_presigned_post(const backend::TolvexApiClient& api,
                                                                             std::string session_id,
                                                                             std::string file_name) {
  // The URL is kept apart from the request, which is moved away on sending, because the error text
  // for a bad status still needs it. Both parameters are encoded so that characters such as & or =
  // cannot split the query.
  const std::string url = api.url("/recordings/generate-presigned-post") +
                          "?session_id=" + backend::form_encode(session_id) +
                          "&recording_filename=" + backend::form_encode(file_name);
  net::Request request;
  request.method = "POST";
  request.url = url;
  auto answer = co_await api.send_with_middleware(std::move(request), api.default_headers());
  if (!answer) co_return fail("presign request failed: " + answer.error().display_text());
  if (!is_success(answer->status)) {
    std::string body = co_await body_or_empty(*answer);
    co_return fail("presign failed: status=" + answer->status_text() + " url=" + url + " body=" + body);
  }
  auto text = co_await answer->body.read_all();
  if (!text) co_return fail("presign parse failed: " + text.error().message());
  auto presign = records::PresignPostResp::from_json_text(*text);
  if (!presign) co_return fail("presign parse failed: " + presign.error().message());
  co_return std::move(*presign);
}

runtime::Awaitable<Result<void>> create_recording(const backend::TolvexApiClient& api,
                                                  RecordingRegistration registration) {
  const std::string url = api.url("/recordings");
  // Without a recording id the short form has nothing to identify the recording by, so the call
  // goes straight to the second form.
  if (registration.recording_id) {
    auto first = co_await api.send_with_middleware(json_post(url, first_form(registration)), api.default_headers());
    if (!first) co_return fail("create recording failed: " + first.error().display_text());
    // A 409 is accepted here without a lookup, unlike on the second form. This is what lets a
    // repeated attempt with the same id succeed.
    if (is_success(first->status) || first->status == 409) co_return Result<void>{};
    (void)co_await body_or_empty(*first);
  }
  auto second = co_await api.send_with_middleware(json_post(url, second_form(registration)), api.default_headers());
  if (!second) co_return fail("create recording failed: " + second.error().display_text());
  if (is_success(second->status)) co_return Result<void>{};
  if (second->status == 409) {
    if (!registration.recording_id) {
      log::warn(backend::kApiLogTarget, "create_recording 409 conflict on legacy flow (no id), assuming success.");
      co_return Result<void>{};
    }
    const std::string id = *registration.recording_id;
    if (auto found = co_await api.get_recording(id)) {
      log::info(backend::kApiLogTarget, "create_recording 409 conflict: verified recording {} exists, proceeding.", id);
      co_return Result<void>{};
    }
    // The first lookup's error is dropped and only this one's is reported, so a single failed
    // lookup does not fail the registration.
    auto again = co_await api.get_recording(id);
    if (again) co_return Result<void>{};
    co_return fail("create_recording 409 conflict but verification failed: " + again.error().message());
  }
  std::string body = co_await body_or_empty(*second);
  co_return fail("create recording failed: status=" + second->status_text() + " body=" + body);
}

StorageContent StorageContent::bytes(std::string data) {
  StorageContent content;
  // The size is taken before the move, since a moved-from string no longer has a dependable
  // length.
  content.size_ = data.size();
  content.bytes_ = std::move(data);
  return content;
}

Result<StorageContent> StorageContent::file(const std::filesystem::path& path) {
  const auto failed = [&](const Error& e) { return fail("failed to read file " + path.string() + ": " + e.message()); };
  auto opened = platform::InputFile::open(path);
  if (!opened) return failed(opened.error());
  auto size = opened->size();
  if (!size) return failed(size.error());
  StorageContent content;
  // The size measured here becomes the declared length of the file part. Later reads use the same
  // open handle and are held to this size.
  content.size_ = *size;
  content.path_ = path;
  content.file_ = std::make_shared<platform::InputFile>(std::move(*opened));
  return content;
}

// The file part's pull source and the progress count of the whole body.
struct StorageBody {
  // Counts the body's bytes as the transport takes them and calls `progress`
  // once for each chunk completed.
  struct Meter {
    std::uint64_t length = 0;
    std::uint64_t chunk = 100;
    std::uint64_t sent = 0;
    // Counts the chunks already announced, so that no chunk is reported twice however the
    // transport splits its reads.
    std::uint64_t reported_chunks = 0;
    UploadProgress progress;

    // With length 250 and chunk 100, taking 180 bytes reports 40. Taking the other 70 completes
    // the body and reports 80 and then 100 within one call.
    void taken(std::uint64_t n) {
      sent += n;
      // Until the end only whole chunks count; once everything is taken the division rounds up, so
      // a short last chunk is reported as well.
      const std::uint64_t chunks = sent >= length ? (length + chunk - 1) / chunk : sent / chunk;
      while (reported_chunks < chunks) {
        ++reported_chunks;
        const std::uint64_t upto = std::min(reported_chunks * chunk, length);
        if (progress) progress(percent_of(upto, length));
      }
    }
  };

  static void add_file_part(net::MultipartBody& form, net::Headers headers, StorageContent& content,
                            const std::shared_ptr<std::optional<std::string>>& read_failure) {
    if (content.file_) {
      const std::uint64_t size = content.size_;
      form.add_part(std::move(headers), file_source(content, read_failure), size);
    } else {
      // Bytes in memory are moved into the form, so the content must not be used for its data
      // afterwards.
      form.add_part(std::move(headers), std::move(content.bytes_));
    }
  }

  // The file's bytes, exactly `size` of them: a file that ends early or
  // cannot be read fails the body with "failed to read file <path>: <cause>",
  // noted in `read_failure`.
  static net::PullSource file_source(StorageContent& content, std::shared_ptr<std::optional<std::string>> read_failure) {
    struct State {
      std::shared_ptr<platform::InputFile> file;
      std::filesystem::path path;
      std::uint64_t remaining;
      std::shared_ptr<std::optional<std::string>> read_failure;
    };
    // The state is shared, so copies of the returned source continue from one read position and
    // one remaining count.
    auto state = std::make_shared<State>(State{content.file_, content.path_, content.size_, std::move(read_failure)});
    return [state](std::span<char> buffer) -> Result<std::size_t> {
      // Zero bytes tells the reader the part is complete. A file that has grown since it was
      // measured is cut at the measured size, which keeps the declared length true.
      if (state->remaining == 0) return std::size_t{0};
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), state->remaining));
      auto got = state->file->read(buffer.first(want));
      std::string failure;
      if (!got) {
        failure = got.error().message();
      } else if (*got == 0) {
        failure = "the file ended " + std::to_string(state->remaining) + " bytes early";
      }
      if (!failure.empty()) {
        // The text goes into the shared slot as well as the returned error, so that
        // upload_to_storage can tell a local read failure from a network one whatever the
        // transport makes of the error.
        std::string text = "failed to read file " + state->path.string() + ": " + failure;
        *state->read_failure = text;
        return fail(std::move(text));
      }
      state->remaining -= *got;
      return *got;
    };
  }
};

std::string new_multipart_boundary() { return "----tolvexboundary" + records::Uuid::new_v4().to_string(); }

runtime::Awaitable<std::expected<void, StorageUploadError>> upload_to_storage(
    std::string url, std::map<std::string, std::string> fields, std::string file_name, StorageContent content,
    UploadProgress progress, StorageUploadOptions options) {
  using Out = std::expected<void, StorageUploadError>;
  // Names are checked before the form is built, because they are pasted into quoted header values
  // below and a quote or line break would change the part's structure.
  for (const auto& [name, value] : fields) {
    if (breaks_form(name)) {
      co_return Out(std::unexpected(StorageUploadError{
          "s3 upload refused: the form field name " + json::debug_string(name) + " holds CR, LF or a double quote",
          std::nullopt}));
    }
  }
  if (breaks_form(file_name)) {
    co_return Out(std::unexpected(StorageUploadError{
        "s3 upload refused: the file name " + json::debug_string(file_name) + " holds CR, LF or a double quote",
        std::nullopt}));
  }

  net::MultipartBody form(new_multipart_boundary());
  for (const auto& [name, value] : fields) {
    // The fields must come before the file part: S3 ignores form fields that follow the file.
    form.add_part({{"Content-Disposition", "form-data; name=\"" + name + "\""}}, value);
  }
  net::Headers file_headers{{"Content-Disposition", "form-data; name=\"file\"; filename=\"" + file_name + "\""},
                            {"Content-Type", "application/octet-stream"}};
  auto read_failure = std::make_shared<std::optional<std::string>>();
  StorageBody::add_file_part(form, std::move(file_headers), content, read_failure);
  // This is the length of the whole form, boundaries and part headers included, not just of the
  // file. It and the content type are read now because the form is consumed further down.
  const std::uint64_t length = form.size_bytes().value_or(0);
  const std::string content_type = form.content_type();

  // Every pull of the transport goes through the meter.
  auto meter = std::make_shared<StorageBody::Meter>(
      StorageBody::Meter{.length = length, .chunk = chunk_size_for(length), .progress = std::move(progress)});
  auto source = std::get<net::PullSource>(std::move(form).into_body().take_source());
  // The meter's lambda holds the form's source through a shared pointer, which keeps it alive for
  // as long as the transport keeps pulling.
  auto shared_source = std::make_shared<net::PullSource>(std::move(source));
  net::PullSource metered = [shared_source, meter](std::span<char> buffer) -> Result<std::size_t> {
    auto got = (*shared_source)(buffer);
    // Errors and the end of the body pass through uncounted, so progress moves only on bytes
    // really handed over.
    if (got && *got > 0) meter->taken(*got);
    return got;
  };

  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back(net::Header{"Content-Type", content_type});
  request.headers.push_back(net::Header{"Content-Length", std::to_string(length)});
  request.body = net::RequestBody::pull(std::move(metered), length);

  auto client = net::HttpClient::create({.total_timeout = options.total_timeout});
  if (!client) co_return Out(std::unexpected(StorageUploadError{"s3 client build failed: " + client.error().message(), std::nullopt}));
  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    const std::string e = answer.error().message();
    // Timeouts are recognised by the error's wording and affect only the text built here, where
    // request=true means neither a timeout nor a file read failure.
    const bool timeout = e.find("Timeout") != std::string::npos || e.find("timed out") != std::string::npos;
    const bool body = read_failure->has_value();
    std::string text = "s3 upload (post) failed: timeout=" + std::string(timeout ? "true" : "false") +
                       " request=" + std::string(!timeout && !body ? "true" : "false") + " status=false body=" +
                       std::string(body ? "true" : "false") + " source=" + option_debug(*read_failure) +
                       " err=" + json::debug_string(e);
    co_return Out(std::unexpected(StorageUploadError{std::move(text), *read_failure}));
  }
  if (!is_success(answer->status)) {
    std::string body = co_await body_or_empty(*answer);
    co_return Out(std::unexpected(
        StorageUploadError{"s3 upload failed: status=" + answer->status_text() + " body=" + body, std::nullopt}));
  }
  (void)co_await body_or_empty(*answer);
  // The answer's body has been read and dropped by now; failing to read it does not undo an
  // accepted upload.
  co_return Out();
}

}  // namespace tolvex::uploads
