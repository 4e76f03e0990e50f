#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "net/exchange.h"
#include "net/tls_openssl.h"

namespace tolvex::net {
namespace detail {
namespace {

// Bytes of a streamed request body queued ahead of the transfer.
constexpr std::size_t kMaxQueuedUploadBytes = 256 * 1024;

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// ---- Proxies -----------------------------------------------------------------

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(s.front() - '0');
      s.remove_prefix(1);
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s) {
  // Groups before and after a "::"; an IPv4 tail counts as two groups.
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool compressed = false;
  auto parse_groups = [](std::string_view part, std::vector<std::uint16_t>& groups) -> bool {
    if (part.empty()) return true;
    for (;;) {
      const auto colon = part.find(':');
      std::string_view group = part.substr(0, colon);
      if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
        auto v4 = parse_ipv4(group);
        if (!v4) return false;
        groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
        groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      unsigned value = 0;
      for (char c : group) {
        const char l = ascii_lower(c);
        if (l >= '0' && l <= '9') {
          value = value * 16 + static_cast<unsigned>(l - '0');
        } else if (l >= 'a' && l <= 'f') {
          value = value * 16 + static_cast<unsigned>(l - 'a' + 10);
        } else {
          return false;
        }
      }
      groups.push_back(static_cast<std::uint16_t>(value));
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (const auto gap = s.find("::"); gap != std::string_view::npos) {
    compressed = true;
    if (!parse_groups(s.substr(0, gap), head) || !parse_groups(s.substr(gap + 2), tail)) return std::nullopt;
  } else if (!parse_groups(s, head)) {
    return std::nullopt;
  }
  const std::size_t count = head.size() + tail.size();
  if (compressed ? count > 7 : count != 8) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  auto put = [&](std::size_t index, std::uint16_t group) {
    out[2 * index] = static_cast<std::uint8_t>(group >> 8);
    out[2 * index + 1] = static_cast<std::uint8_t>(group & 0xFF);
  };
  for (std::size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  for (std::size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return out;
}

// The address bytes of `text` (IPv4 or IPv6, brackets dropped); empty when it
// is a name.
std::vector<std::uint8_t> address_bytes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto v4 = parse_ipv4(text)) return {v4->begin(), v4->end()};
  if (auto v6 = parse_ipv6(text)) return {v6->begin(), v6->end()};
  return {};
}

bool same_prefix(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t bits) {
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const std::size_t take = std::min<std::size_t>(bits, 8);
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// A host as the no-proxy rules compare it: lower case, no brackets, no final dot.
std::string normalized_host(std::string_view host) {
  std::string name = ascii_lower(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.ends_with('.')) name.pop_back();
  return name;
}

// One no-proxy entry against a host (normalized_host).
bool entry_names(std::string_view entry, std::string_view host, const std::vector<std::uint8_t>& host_address) {
  if (!host_address.empty()) {
    std::string_view address = entry;
    std::optional<std::size_t> bits;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      std::size_t n = 0;
      const std::string_view digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3) return false;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      bits = n;
    }
    const auto entry_address = address_bytes(address);
    if (!entry_address.empty()) {
      if (entry_address.size() != host_address.size()) return false;
      const std::size_t width = host_address.size() * 8;
      if (bits && *bits > width) return false;
      return same_prefix(entry_address, host_address, bits.value_or(width));
    }
  }
  std::string name = ascii_lower(entry);
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

constexpr std::array<std::string_view, 6> kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // The part, or empty when the URL has none.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// The proxy URL as curl gets it (a scheme in front when it has none), or why
// it is refused.
Result<std::string> checked_proxy_url(std::string_view text) {
  auto refused = [&](std::string why) { return fail("invalid proxy URL \"" + redact_url(text) + "\": " + why); };
  if (trim(text).empty()) return refused("empty");
  std::string url(trim(text));
  if (url.find("://") == std::string::npos) url.insert(0, "http://");
  CurlUrl parsed;
  if (parsed.handle == nullptr) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return refused(curl_url_strerror(rc));
  }
  const std::string scheme = ascii_lower(parsed.get(CURLUPART_SCHEME));
  if (std::ranges::find(kProxySchemes, scheme) == kProxySchemes.end()) return refused("unsupported scheme " + scheme);
  if (parsed.get(CURLUPART_HOST).empty()) return refused("no host");
  return url;
}

// Scheme (lower case) and host (normalized_host) of a request URL; none when
// curl cannot read it.
std::optional<std::pair<std::string, std::string>> url_target(const std::string& url) {
  CurlUrl parsed;
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return std::pair{ascii_lower(parsed.get(CURLUPART_SCHEME)), normalized_host(parsed.get(CURLUPART_HOST))};
}

// "scheme://host:port" (lower case, the scheme's port when none is written)
// of `url`, read relative to `base` when one is given; none when curl cannot
// read it.
std::optional<std::string> url_origin(const std::string& url, const char* base = nullptr) {
  CurlUrl parsed;
  if (parsed.handle == nullptr) return std::nullopt;
  if (base != nullptr && curl_url_set(parsed.handle, CURLUPART_URL, base, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return ascii_lower(parsed.get(CURLUPART_SCHEME)) + "://" + normalized_host(parsed.get(CURLUPART_HOST)) + ":" +
         parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// A streamed request body fed from a channel by a pump task on the runtime.
struct UploadQueue {
  std::mutex mutex;  // guards every member below
  std::deque<std::string> chunks;
  std::size_t front_offset = 0;   // bytes of chunks.front() already sent
  std::size_t queued_bytes = 0;   // unsent bytes in `chunks`
  bool ended = false;             // the channel closed: no more chunks
  bool closed = false;            // the transfer ended: the pump stops
  bool paused = false;            // the worker paused sending until a chunk arrives
  runtime::detail::WaitList room_waiters;  // the pump waiting for room or `closed`
  runtime::Task<void> pump;       // aborted on close, so the channel's receiver goes
  std::function<void()> resume;   // set before the transfer starts
};

}  // namespace

struct ClientConfig {
  HttpClient::Options options;
  // The proxy URLs as curl gets them, one per entry of options.proxies.
  std::vector<std::string> proxy_urls;
  // Why a proxy URL was refused; every send fails with it.
  std::optional<Error> proxy_error;
  std::shared_ptr<const TrustSet> trust;
  std::shared_ptr<Engine> engine;
  CURLSH* share = nullptr;  // this client's connection pool; used on the worker thread only

  ~ClientConfig();
};

// One transfer, owned by the engine and touched on its worker thread only.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<Exchange> exchange;
  bool follow_redirects = false;

  std::string body_bytes;  // the in-memory body, pointed at by CURLOPT_POSTFIELDS
  PullSource pull;
  std::shared_ptr<UploadQueue> upload;
  std::optional<Error> source_error;  // the pull source's failure, reported instead of curl's

  ProgressCallback on_progress;
  Progress last_progress;

  std::optional<CancelToken> cancel;
  std::uint64_t cancel_subscription = 0;

  // Header block being received (status line excluded).
  Headers block;
  bool block_has_location = false;
  bool head_published = false;

  // The request's origin and the header lines sent only to it: each is the
  // text of a node of header_list and the length of its name. A redirect
  // away from the origin blanks them to "Name:", which curl does not send.
  std::optional<std::string> origin;
  std::vector<std::pair<char*, std::size_t>> origin_only_lines;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

// The libcurl multi handle and its worker thread. Everything curl is done on
// that thread; other threads hand it work through `post`.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static std::shared_ptr<Engine> instance();

  // Runs `fn` on the worker thread; false (and `fn` dropped) once the engine
  // is shut down.
  bool post(std::function<void()> fn);
  // Stops the worker thread: running transfers end with an error. Idempotent;
  // never called on the worker thread.
  void shutdown();
  [[nodiscard]] std::uint64_t next_id() { return next_id_.fetch_add(1); }

  // Worker thread: adds a prepared transfer.
  void start(std::unique_ptr<Transfer> transfer);
  // Worker thread: ends transfer `id` with `error` (no-op when it is gone).
  void stop(std::uint64_t id, const Error& error);
  // Worker thread: continues a paused transfer.
  void resume(std::uint64_t id);

 private:
  void run();
  void finish(std::unique_ptr<Transfer> transfer, std::optional<Error> error);

  CURLM* multi_ = nullptr;
  std::mutex mutex_;  // guards queue_ and stopping_
  std::vector<std::function<void()>> queue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> next_id_{1};
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;  // worker thread only
  std::thread thread_;
};

ClientConfig::~ClientConfig() {
  if (share == nullptr) return;
  // Transfers hold the configuration, so none uses the pool any more; the
  // pool's connections are closed on the worker thread that made them.
  CURLSH* pool = share;
  engine->post([pool] { curl_share_cleanup(pool); });
}

namespace {

void publish_head(Transfer& t) {
  if (t.head_published) return;
  t.head_published = true;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  std::lock_guard lock(t.exchange->mutex);
  t.exchange->status = static_cast<unsigned>(code);
  t.exchange->headers = std::move(t.block);
  t.exchange->url = url != nullptr ? url : "";
  t.exchange->head_ready = true;
  t.exchange->waiters.notify_all();
}

// Before curl follows the redirect that ends the current block: when it
// leaves the request's origin (or cannot be read), the origin-only header
// lines are blanked for this and every later hop. curl reads the header list
// anew for each request it sends, on this thread.
void drop_origin_only_headers(Transfer& t) {
  if (t.origin_only_lines.empty()) return;
  const auto location = find_header(t.block, "location");
  char* current = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
  std::optional<std::string> next;
  if (location && current != nullptr) next = url_origin(std::string(*location), current);
  if (next && t.origin && *next == *t.origin) return;
  for (auto [text, name_length] : t.origin_only_lines) {
    text[name_length] = ':';
    text[name_length + 1] = '\0';
  }
  t.origin_only_lines.clear();
}

// Header lines arrive one per call: the status line, fields, then an empty
// line; once per response (interim 1xx answers and followed redirects
// included), then trailers. The block that ends with the response curl keeps
// is the head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.head_published) return n;
  std::string_view line(data, n);
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    const bool followed = t.follow_redirects && code >= 300 && code < 400 && t.block_has_location;
    if (followed) drop_origin_only_headers(t);
    if (!interim && !followed) {
      publish_head(t);
    } else {
      t.block.clear();
      t.block_has_location = false;
    }
    return n;
  }
  if (line.starts_with("HTTP/")) {
    t.block.clear();
    t.block_has_location = false;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.block.empty()) {
    // An obsolete folded continuation of the previous field.
    t.block.back().value.append(" ").append(trim(line));
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  Header h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
  if (ascii_iequals(h.name, "location")) t.block_has_location = true;
  t.block.push_back(std::move(h));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  publish_head(t);
  std::lock_guard lock(t.exchange->mutex);
  if (t.exchange->buffered_bytes >= kMaxBufferedBodyBytes) {
    // curl hands the same bytes again once resumed.
    t.exchange->download_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (n == 0) return 0;
  t.exchange->chunks.emplace_back(data, n);
  t.exchange->buffered_bytes += n;
  t.exchange->waiters.notify_all();
  return n;
}

std::size_t on_pull(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto r = t.pull(std::span<char>(buffer, size * count));
  if (!r) {
    t.source_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*r, size * count);
}

std::size_t on_upload_chunk(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto& q = *t.upload;
  std::lock_guard lock(q.mutex);
  std::size_t written = 0;
  const std::size_t room = size * count;
  while (written < room && !q.chunks.empty()) {
    const std::string& front = q.chunks.front();
    const std::size_t take = std::min(room - written, front.size() - q.front_offset);
    std::memcpy(buffer + written, front.data() + q.front_offset, take);
    written += take;
    q.front_offset += take;
    q.queued_bytes -= take;
    if (q.front_offset == front.size()) {
      q.chunks.pop_front();
      q.front_offset = 0;
    }
  }
  if (written > 0) {
    q.room_waiters.notify_all();
    return written;
  }
  if (q.ended) return 0;
  q.paused = true;
  return CURL_READFUNC_PAUSE;
}

int on_progress(void* user, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  auto bytes = [](curl_off_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
  Progress p{bytes(uploaded), bytes(upload_total), bytes(downloaded), bytes(download_total)};
  if (p != t.last_progress) {
    t.last_progress = p;
    t.on_progress(p);
  }
  return 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto& trust = *static_cast<const TrustSet*>(user);
  // curl has loaded the system roots into the store; the extra CA joins them.
  auto r = add_authorities(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), trust.extra_ca_pem);
  return r ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The pump of a channel body: moves chunks into the upload queue, keeping at
// most kMaxQueuedUploadBytes queued, until the channel ends or the transfer does.
runtime::Awaitable<void> pump_chunks(runtime::Receiver<std::string> chunks, std::shared_ptr<UploadQueue> q) {
  for (;;) {
    auto enlist = [q](runtime::detail::WaiterPtr w) {
      std::lock_guard lock(q->mutex);
      if (q->closed || q->queued_bytes < kMaxQueuedUploadBytes) {
        w->complete();
      } else {
        q->room_waiters.push(std::move(w));
      }
    };
    co_await runtime::detail::park(enlist);
    std::optional<std::string> chunk = co_await chunks.recv();
    bool resume = false;
    {
      std::lock_guard lock(q->mutex);
      if (q->closed) co_return;
      if (!chunk) {
        q->ended = true;
      } else if (!chunk->empty()) {
        q->queued_bytes += chunk->size();
        q->chunks.push_back(std::move(*chunk));
      }
      resume = std::exchange(q->paused, false);
    }
    if (resume) q->resume();
    if (!chunk) co_return;
  }
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

Engine::Engine() {
  static CurlGlobal global;
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  shutdown();
  curl_multi_cleanup(multi_);
}

void Engine::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Engine> Engine::instance() {
  // The holder stops the worker at exit while it still holds its reference,
  // so the engine is never destroyed on its own thread (by the last transfer
  // that holds a client's configuration).
  struct Holder {
    std::shared_ptr<Engine> engine = std::make_shared<Engine>();
    ~Holder() { engine->shutdown(); }
  };
  static Holder holder;
  return holder.engine;
}

bool Engine::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
  }
  curl_multi_wakeup(multi_);
  return true;
}

void Engine::start(std::unique_ptr<Transfer> transfer) {
  if (transfer->cancel) {
    auto id = transfer->id;
    transfer->cancel_subscription = transfer->cancel->subscribe([this, id] {
      post([this, id] { stop(id, Error("cancelled")); });
    });
    if (transfer->cancel_subscription == 0) {
      // Cancelled before it began: the posted stop finds nothing, so end it here.
      finish(std::move(transfer), Error("cancelled"));
      return;
    }
  }
  // The pool is attached here, on the thread that uses it.
  if (curl_easy_setopt(transfer->easy, CURLOPT_SHARE, transfer->config->share) != CURLE_OK) {
    finish(std::move(transfer), Error("the HTTP transport refused its connection pool"));
    return;
  }
  if (CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy); rc != CURLM_OK) {
    finish(std::move(transfer), Error(curl_multi_strerror(rc)));
    return;
  }
  transfers_.emplace(transfer->id, std::move(transfer));
}

void Engine::stop(std::uint64_t id, const Error& error) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  auto transfer = std::move(it->second);
  transfers_.erase(it);
  curl_multi_remove_handle(multi_, transfer->easy);
  finish(std::move(transfer), error);
}

void Engine::resume(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
}

void Engine::finish(std::unique_ptr<Transfer> transfer, std::optional<Error> error) {
  if (transfer->cancel) transfer->cancel->unsubscribe(transfer->cancel_subscription);
  if (transfer->upload) {
    runtime::Task<void> pump;
    {
      std::lock_guard lock(transfer->upload->mutex);
      transfer->upload->closed = true;
      transfer->upload->room_waiters.notify_all();
      pump = std::move(transfer->upload->pump);
    }
    pump.abort();
  }
  if (!error) publish_head(*transfer);
  auto& exchange = *transfer->exchange;
  {
    std::lock_guard lock(exchange.mutex);
    exchange.finished = true;
    exchange.error = std::move(error);
    exchange.waiters.notify_all();
  }
  // The easy handle goes before the configuration that holds its pool.
  transfer.reset();
}

void Engine::run() {
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      work.swap(queue_);
    }
    for (auto& fn : work) fn();
    work.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* user = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &user);
      const CURLcode code = msg->data.result;
      auto& t = *static_cast<Transfer*>(user);
      std::optional<Error> error;
      if (code != CURLE_OK) error = t.source_error ? *t.source_error : Error(curl_easy_strerror(code));
      const auto id = t.id;
      auto it = transfers_.find(id);
      if (it == transfers_.end()) continue;
      auto transfer = std::move(it->second);
      transfers_.erase(it);
      curl_multi_remove_handle(multi_, transfer->easy);
      finish(std::move(transfer), std::move(error));
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // Shutting down: whatever is still running ends with an error.
  for (auto& [id, transfer] : transfers_) {
    curl_multi_remove_handle(multi_, transfer->easy);
    finish(std::move(transfer), Error("the HTTP transport is shut down"));
  }
  transfers_.clear();
  std::vector<std::function<void()>> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(queue_);
  }
  // Only the pools' clean-ups remain meaningful now; they are safe to run.
  for (auto& fn : rest) fn();
}

namespace {

// Builds the easy handle of `request` on the calling thread; nothing is sent.
Result<void> prepare(Transfer& t, Request& request) {
  const auto& options = t.config->options;
  CURL* e = t.easy;
  auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(e, option, value) == CURLE_OK; };
  bool ok = true;
  ok &= set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  ok &= set(CURLOPT_URL, request.url.c_str());
  ok &= set(CURLOPT_NOSIGNAL, 1L);
  ok &= set(CURLOPT_PROTOCOLS_STR, "http,https");
  ok &= set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  ok &= set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  t.follow_redirects = options.max_redirects > 0;
  ok &= set(CURLOPT_FOLLOWLOCATION, t.follow_redirects ? 1L : 0L);
  if (t.follow_redirects) ok &= set(CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  if (options.total_timeout) ok &= set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  if (options.connect_timeout) {
    ok &= set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (options.user_agent) ok &= set(CURLOPT_USERAGENT, options.user_agent->c_str());
  // Verification stays on for the target and for an https proxy; curl runs
  // the SSL context callback below for both connections.
  ok &= set(CURLOPT_SSL_VERIFYPEER, 1L);
  ok &= set(CURLOPT_SSL_VERIFYHOST, 2L);
  ok &= set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  ok &= set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!options.proxies.empty()) {
    // The first entry serving the target's scheme whose no-proxy list leaves
    // the host alone; none: direct, and "" keeps the environment's out.
    const auto target = url_target(request.url);
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; target && !chosen && i < options.proxies.size(); ++i) {
      const Proxy& p = options.proxies[i];
      const bool serves = p.target == Proxy::Target::all ||
                          (p.target == Proxy::Target::http && target->first == "http") ||
                          (p.target == Proxy::Target::https && target->first == "https");
      if (serves && !(p.no_proxy && no_proxy_names(*p.no_proxy, target->second))) chosen = i;
    }
    if (!chosen) {
      ok &= set(CURLOPT_PROXY, "");
    } else {
      const Proxy& p = options.proxies[*chosen];
      ok &= set(CURLOPT_PROXY, t.config->proxy_urls[*chosen].c_str());
      ok &= set(CURLOPT_NOPROXY, p.no_proxy ? p.no_proxy->c_str() : "");
      if (p.basic_auth) {
        ok &= set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        ok &= set(CURLOPT_PROXYUSERNAME, p.basic_auth->username.c_str());
        ok &= set(CURLOPT_PROXYPASSWORD, p.basic_auth->password.c_str());
      }
    }
  }
  if (t.config->trust && t.config->trust->has_extra()) {
    ok &= set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    ok &= set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<TrustSet*>(t.config->trust.get())));
  }
  ok &= set(CURLOPT_HEADERFUNCTION, &on_header);
  ok &= set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  ok &= set(CURLOPT_WRITEFUNCTION, &on_body);
  ok &= set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (request.on_progress) {
    t.on_progress = std::move(request.on_progress);
    ok &= set(CURLOPT_NOPROGRESS, 0L);
    ok &= set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    ok &= set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  }

  // Method and body. POST-style sending carries any method's body; only
  // "POST" itself takes curl's POST semantics on redirects.
  const std::string& method = request.method;
  if (method.empty() || !valid_header_name(method)) return fail("invalid HTTP method");
  const auto size = request.body.size_bytes();
  auto source = std::move(request.body).take_source();
  const bool has_body = !std::holds_alternative<std::monostate>(source);
  if (method == "HEAD") {
    ok &= set(CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || has_body) {
    if (method != "POST") ok &= set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (has_body || method == "POST") ok &= set(CURLOPT_POST, 1L);
  }
  if (method == "HEAD" && has_body) return fail("a HEAD request has no body");
  if (auto* data = std::get_if<std::string>(&source)) {
    t.body_bytes = std::move(*data);
    ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_bytes.size()));
    ok &= set(CURLOPT_POSTFIELDS, t.body_bytes.c_str());
  } else if (!has_body && method == "POST") {
    ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    ok &= set(CURLOPT_POSTFIELDS, "");
  } else if (has_body) {
    if (auto* pull = std::get_if<PullSource>(&source)) {
      t.pull = std::move(*pull);
      ok &= set(CURLOPT_READFUNCTION, &on_pull);
    } else {
      t.upload = std::make_shared<UploadQueue>();
      ok &= set(CURLOPT_READFUNCTION, &on_upload_chunk);
    }
    ok &= set(CURLOPT_READDATA, static_cast<void*>(&t));
    ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
  }

  // Headers, in order. curl's own Expect and its form Content-Type are
  // switched off unless the caller set them.
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name)) return fail("invalid header name \"" + h.name + "\"");
    if (!is_valid_header_value(h.value)) return fail("invalid value of header \"" + h.name + "\"");
    has_expect |= ascii_iequals(h.name, "expect");
    has_content_type |= ascii_iequals(h.name, "content-type");
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) return fail("out of memory");
    t.header_list = next;
  }
  for (const char* off : {has_expect ? nullptr : "Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (off == nullptr) continue;
    curl_slist* next = curl_slist_append(t.header_list, off);
    if (next == nullptr) return fail("out of memory");
    t.header_list = next;
  }
  ok &= set(CURLOPT_HTTPHEADER, t.header_list);
  if (!ok) return fail("the HTTP transport refused an option");
  if (!request.origin_only_headers.empty()) {
    t.origin = url_origin(request.url);
    for (curl_slist* node = t.header_list; node != nullptr; node = node->next) {
      const std::string_view line(node->data);
      const auto end = line.find_first_of(":;");
      if (end == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, end);
      for (const auto& wanted : request.origin_only_headers) {
        if (ascii_iequals(name, wanted)) {
          t.origin_only_lines.emplace_back(node->data, name.size());
          break;
        }
      }
    }
  }

  if (t.upload) {
    // Keeps the pump alive through the channel it was handed.
    auto chunks = std::get<runtime::Receiver<std::string>>(std::move(source));
    t.upload->pump = runtime::spawn(pump_chunks(std::move(chunks), t.upload));
  }
  return {};
}

// Ends the transfer if the awaiting call is left before the head arrived.
struct AbandonGuard {
  std::shared_ptr<Exchange> exchange;
  ~AbandonGuard() {
    if (exchange && exchange->abandon) exchange->abandon();
  }
};

}  // namespace

runtime::Awaitable<Result<Response>> send(std::shared_ptr<const ClientConfig> config, Request request);

}  // namespace detail

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) {
  auto config = std::make_shared<detail::ClientConfig>();
  config->options = std::move(options);
  for (const Proxy& proxy : config->options.proxies) {
    auto url = detail::checked_proxy_url(proxy.url);
    if (!url) {
      config->proxy_error = url.error();
      break;
    }
    config->proxy_urls.push_back(std::move(*url));
  }
  config->trust = trust_set();
  config->engine = detail::Engine::instance();
  config->share = curl_share_init();
  if (config->share != nullptr) curl_share_setopt(config->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  config_ = std::move(config);
}

Result<HttpClient> HttpClient::create(Options options) {
  HttpClient client(std::move(options));
  if (client.config_->proxy_error) return fail(*client.config_->proxy_error);
  return client;
}

const HttpClient::Options& HttpClient::options() const { return config_->options; }

bool no_proxy_names(std::string_view list, std::string_view host) {
  if (detail::trim(list) == "*") return true;
  const std::string name = detail::normalized_host(host);
  if (name.empty()) return false;
  const auto address = detail::address_bytes(name);
  while (!list.empty()) {
    const auto end = list.find_first_of(", \t");
    const std::string_view entry = list.substr(0, end);
    if (!entry.empty() && detail::entry_names(entry, name, address)) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", start);
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

runtime::Awaitable<Result<Response>> HttpClient::send(Request request) const {
  // The configuration is handed over by value: the coroutine may start after
  // this client is gone.
  return detail::send(config_, std::move(request));
}

namespace detail {

runtime::Awaitable<Result<Response>> send(std::shared_ptr<const ClientConfig> config, Request request) {
  if (config->proxy_error) co_return fail(*config->proxy_error);
  if (request.cancel && request.cancel->is_cancelled()) co_return fail("cancelled");
  auto engine = config->engine;
  auto transfer = std::make_unique<detail::Transfer>();
  transfer->id = engine->next_id();
  transfer->config = config;
  transfer->exchange = std::make_shared<detail::Exchange>();
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) co_return fail("cannot start an HTTP transfer");
  transfer->cancel = request.cancel;
  if (auto prepared = detail::prepare(*transfer, request); !prepared) co_return fail(prepared.error());

  const auto id = transfer->id;
  std::weak_ptr<detail::Engine> weak = engine;
  auto shared = transfer->exchange;
  shared->resume = [weak, id] {
    if (auto e = weak.lock()) e->post([e = e.get(), id] { e->resume(id); });
  };
  shared->abandon = [weak, id] {
    if (auto e = weak.lock()) e->post([e = e.get(), id] { e->stop(id, Error("cancelled")); });
  };
  if (transfer->upload) transfer->upload->resume = shared->resume;

  // The transfer moves to the worker; `shared` is this side's view of it.
  auto moved = std::make_shared<std::unique_ptr<detail::Transfer>>(std::move(transfer));
  if (!engine->post([e = engine.get(), moved] { e->start(std::move(*moved)); })) {
    co_return fail("the HTTP transport is shut down");
  }

  detail::AbandonGuard guard{shared};
  auto enlist = [shared](runtime::detail::WaiterPtr w) {
    std::lock_guard lock(shared->mutex);
    if (shared->head_ready || shared->finished) {
      w->complete();
    } else {
      shared->waiters.push(std::move(w));
    }
  };
  co_await runtime::detail::park(enlist);
  guard.exchange.reset();

  Response response;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->error) co_return fail(*shared->error);
    response.status = shared->status;
    response.headers = shared->headers;
    response.url = shared->url;
  }
  response.body = ResponseBody(std::move(shared));
  co_return response;
}

}  // namespace detail

}  // namespace tolvex::net
