/*
 * Implements header lookup and editing, the cancellation signal and the building of request
 * bodies. Header names are compared without regard to case. Copies of a CancelToken share one
 * State, and a reaction is run by either cancel or subscribe, outside the mutex in both cases. The
 * RequestBody factories fill one variant, plus a declared size for streamed bodies.
 */
#include "net/request.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/text.h"

namespace tolvex::net {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The view points into `headers` and is valid until that entry is changed or removed.
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) values.emplace_back(h.value);
  }
  return values;
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (char c : value) {
    // Where char is signed, bytes from 128 up would be negative and fail the test below 32; the
    // cast lets them through.
    auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != 9) || b == 127) return false;
  }
  return true;
}

void set_header(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return ascii_iequals(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

struct CancelToken::State {
  std::mutex mutex;  // guards every member below
  bool cancelled = false;
  // Ids start at 1 because subscribe returns 0 for a reaction that has already run.
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> reactions;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::unordered_map<std::uint64_t, std::function<void()>> reactions;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Taking the reactions out under the lock and running them after it lets a reaction call back
    // into the token without deadlock.
    reactions.swap(state_->reactions);
  }
  for (auto& [id, reaction] : reactions) reaction();
}

bool CancelToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::uint64_t CancelToken::subscribe(std::function<void()> reaction) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      const std::uint64_t id = state_->next_id++;
      state_->reactions.emplace(id, std::move(reaction));
      return id;
    }
  }
  reaction();
  return 0;
}

// Does not wait: once cancel has taken the reactions out, one may still run after this returns.
void CancelToken::unsubscribe(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->reactions.erase(id);
}

RequestBody RequestBody::bytes(std::string data) {
  RequestBody body;
  body.source_ = std::move(data);
  return body;
}

RequestBody RequestBody::pull(PullSource source, std::optional<std::uint64_t> size_bytes) {
  RequestBody body;
  body.source_ = std::move(source);
  body.declared_size_bytes_ = size_bytes;
  return body;
}

RequestBody RequestBody::chunks(runtime::Receiver<std::string> chunks, std::optional<std::uint64_t> size_bytes) {
  RequestBody body;
  body.source_.emplace<runtime::Receiver<std::string>>(std::move(chunks));
  body.declared_size_bytes_ = size_bytes;
  return body;
}

std::optional<std::uint64_t> RequestBody::size_bytes() const {
  // Bytes report their own length. An empty body has no size, rather than zero.
  if (const auto* data = std::get_if<std::string>(&source_)) return data->size();
  return declared_size_bytes_;
}

}  // namespace tolvex::net
