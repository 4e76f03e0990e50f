// local-service/storage_upload: the object storage's upload endpoint, which
// takes its multipart form as a stream: fields are kept in memory, the file
// part goes to a file of the data folder (or only through the digest) as it
// arrives, so an upload of any size needs little memory.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "service.h"
#include "service_util.h"
#include "text_util.h"

namespace tolvex::local_service {

namespace {

constexpr std::size_t kMaxPartHeadBytes = 16 * 1024;
constexpr std::size_t kMaxFieldBytes = 1024 * 1024;

std::string to_hex(const unsigned char* data, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

}  // namespace

// Parses the form as it arrives (see README.md, "Object storage"). The request
// is logged once its body has arrived, with the file part's content left out.
class StorageUploadSink final : public BodySink {
 public:
  // A missing or unusable boundary puts the sink in the failed state at once: write then ignores
  // the body, and finish still logs the request and answers 400, unless a scripted answer was
  // given.
  StorageUploadSink(Service& service, Request head, std::optional<Reply> answer, std::optional<Reply> misbehaviour)
      : service_(service), head_(std::move(head)), answer_(std::move(answer)), misbehaviour_(std::move(misbehaviour)) {
    const auto type = head_.header("Content-Type");
    const auto boundary = type ? multipart_boundary(*type) : std::nullopt;
    if (!boundary) {
      fail_with("expected a multipart/form-data body");
    } else {
      delimiter_ = "--" + *boundary;
      // The CRLF before a boundary line belongs to the separator, not to the content: for boundary
      // abc the delimiter is --abc (5 bytes) and the separator is CRLF plus --abc (7 bytes).
      separator_ = "\r\n" + delimiter_;
    }
    hash_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hash_, EVP_sha256(), nullptr);
  }

  // file_ is still set here only if finish did not hand the object over, so a partial or unwanted
  // file is removed. The stream is closed first, and a failed removal is ignored.
  ~StorageUploadSink() override {
    EVP_MD_CTX_free(hash_);
    if (out_.is_open()) out_.close();
    if (file_) {
      std::error_code ec;
      std::filesystem::remove(*file_, ec);
    }
  }

  void write(std::string_view bytes) override {
    if (state_ == State::failed) return;
    buffer_.append(bytes);
    parse();
  }

  Reply finish() override {
    if (out_.is_open()) {
      // close flushes what the stream still buffers, so a write error may show only now; fail is
      // read after it and also reports errors from earlier writes.
      out_.close();
      write_failed_ |= out_.fail();
    }
    // The request is logged before the outcome is decided, so refused uploads appear too; after a
    // parse error the logged body stops at the last bytes consumed.
    head_.body = std::move(skeleton_);
    service_.log_.push_back(head_);
    // A scripted answer takes precedence over parse and write errors; file_ stays set, so the
    // destructor removes what was stored.
    if (answer_) return *answer_;
    if (state_ != State::failed && state_ != State::epilogue) fail_with("multipart part without a closing boundary");
    if (state_ == State::failed) return error_reply(400, failure_);
    if (!file_seen_) return error_reply(400, "the file part must come last");
    if (write_failed_) return error_reply(500, "cannot write the uploaded object");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_size = 0;
    EVP_DigestFinal_ex(hash_, digest, &digest_size);
    // std::exchange empties file_ as the path moves into the object, so the destructor no longer
    // deletes the file.
    Service::StoredObject object{std::exchange(file_, std::nullopt), size_, to_hex(digest, digest_size),
                                 file_name_.value_or("")};
    Reply reply = service_.finish_storage_upload(fields_, std::move(object));
    service_.save_state();
    return misbehaviour_ ? Service::with_misbehaviour(std::move(reply), *misbehaviour_) : reply;
  }

 private:
  enum class State { preamble, after_delimiter, head, content, epilogue, failed };

  void fail_with(std::string message) {
    state_ = State::failed;
    failure_ = std::move(message);
    buffer_.clear();
  }

  // Drops the first `n` bytes of the buffer, noting them in the logged body.
  void consume(std::size_t n, bool logged = true) {
    if (logged) skeleton_.append(buffer_, 0, n);
    buffer_.erase(0, n);
  }

  void content(std::string_view bytes) {
    if (!in_file_) {
      // Checked before appending, so field_ never passes 1 MiB: with 1048000 bytes held, 576 more
      // fit and 577 fail.
      if (field_.size() + bytes.size() > kMaxFieldBytes) return fail_with("form field too large");
      field_.append(bytes);
      return;
    }
    // Size and digest are taken from the same bytes whether or not a file is open, so an object
    // whose body is not kept still gets both.
    size_ += bytes.size();
    EVP_DigestUpdate(hash_, bytes.data(), bytes.size());
    if (out_.is_open()) out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  void begin_part(const FormPart& part) {
    if (part.name != "file") {
      if (file_seen_) return fail_with("the file part must come last");
      in_file_ = false;
      field_name_ = part.name;
      field_.clear();
      return;
    }
    if (file_seen_) return fail_with("more than one file part");
    // file_seen_ is never reset, so a part after the file is refused, whatever its name.
    file_seen_ = in_file_ = true;
    file_name_ = part.filename;
    if (!service_.keep_object_bodies_) return;
    std::error_code ec;
    std::filesystem::create_directories(service_.data_dir_, ec);
    file_ = service_.data_dir_ / ("object-" + std::to_string(service_.next_object_++));
    out_.open(*file_, std::ios::binary | std::ios::trunc);
    if (!out_) fail_with("cannot create the object file");
  }

  void end_part() {
    // A repeated field name keeps its last value. A file part has nothing to store here, its bytes
    // having gone through content already.
    if (!in_file_) fields_[field_name_] = std::move(field_);
  }

  // Runs the state machine until the buffer holds too little to decide the next step: return
  // leaves the bytes for the next write, while break goes round again in the new state. Boundaries
  // and headers may thus be split between writes at any point.
  void parse() {
    for (;;) {
      switch (state_) {
        case State::failed:
          buffer_.clear();
          return;
        case State::epilogue:
          consume(buffer_.size());
          return;
        case State::preamble:
          if (buffer_.size() < delimiter_.size()) return;
          if (buffer_.compare(0, delimiter_.size(), delimiter_) != 0) {
            return fail_with("multipart body does not start with its boundary");
          }
          consume(delimiter_.size());
          state_ = State::after_delimiter;
          break;
        case State::after_delimiter:
          if (buffer_.size() < 2) return;
          if (buffer_.compare(0, 2, "--") == 0) {
            consume(buffer_.size());
            state_ = State::epilogue;
            break;
          }
          if (buffer_.compare(0, 2, "\r\n") != 0) return fail_with("malformed multipart boundary line");
          consume(2);
          state_ = State::head;
          break;
        case State::head: {
          const std::size_t end = buffer_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (buffer_.size() > kMaxPartHeadBytes) return fail_with("multipart part without a header end");
            return;
          }
          // The part owns copies of its strings, so it stays valid when consume erases the head
          // from the buffer.
          const FormPart part = parse_part_head(std::string_view(buffer_).substr(0, end));
          consume(end + 4);
          begin_part(part);
          // begin_part may fail; without this check the next line would overwrite the failed
          // state.
          if (state_ == State::failed) return;
          state_ = State::content;
          break;
        }
        case State::content: {
          const std::size_t at = buffer_.find(separator_);
          if (at == std::string::npos) {
            // Keep what could be the start of the separator.
            const std::size_t keep = separator_.size() - 1;
            // With boundary abc, keep is 6: of 10 buffered bytes without a separator, 4 are passed
            // on and 6 wait, since they may begin a separator that the next write completes.
            if (buffer_.size() <= keep) return;
            const std::size_t n = buffer_.size() - keep;
            // content must run before consume, since its argument points into the buffer that
            // consume erases.
            content(std::string_view(buffer_).substr(0, n));
            if (state_ == State::failed) return;
            consume(n, !in_file_);
            return;
          }
          content(std::string_view(buffer_).substr(0, at));
          if (state_ == State::failed) return;
          consume(at, !in_file_);
          consume(separator_.size());
          end_part();
          state_ = State::after_delimiter;
          break;
        }
      }
    }
  }

  Service& service_;
  Request head_;
  std::optional<Reply> answer_;        // a scripted answer given once the body has arrived
  std::optional<Reply> misbehaviour_;  // a pass-through script step's misbehaviour
  std::string delimiter_;
  std::string separator_;
  State state_ = State::preamble;
  std::string failure_;
  std::string buffer_;
  std::string skeleton_;
  bool file_seen_ = false;
  bool in_file_ = false;
  std::string field_name_;
  std::string field_;
  std::map<std::string, std::string> fields_;
  std::optional<std::string> file_name_;
  std::optional<std::filesystem::path> file_;
  std::ofstream out_;
  bool write_failed_ = false;
  std::uint64_t size_ = 0;
  EVP_MD_CTX* hash_ = nullptr;
};

std::unique_ptr<BodySink> Service::stream(const Request& head) {
  if (head.listener != Listener::https || head.path != "/storage/upload" || head.method != "POST") return nullptr;
  std::optional<Reply> answer;
  std::optional<Reply> misbehaviour;
  if (Step* step = take_step(head)) {
    if (step->pass_through) {
      misbehaviour = step->reply;
    } else {
      answer = step->reply;
    }
  }
  // The sink holds its own copies of the scripted replies but only a reference to the service,
  // which must outlive it.
  return std::make_unique<StorageUploadSink>(*this, head, std::move(answer), std::move(misbehaviour));
}

}  // namespace tolvex::local_service
