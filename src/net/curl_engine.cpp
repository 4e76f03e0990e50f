#include "net/curl_engine.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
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
#include "net/parsing.h"
#include "net/tls_openssl.h"
#include "runtime/threads.h"

namespace tolvex::net {
namespace detail {

class Engine;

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
  // Worker thread: the certificate store of `trust` (the system roots and its
  // extra authorities), built for its first TLS connection and kept for the
  // next ones, since reading the system roots costs tens of milliseconds of
  // CPU; null when the system roots cannot be read.
  [[nodiscard]] X509_STORE* trust_store(const std::shared_ptr<const TrustSet>& trust);

  [[nodiscard]] EngineWait wait_state() const;

 private:
  void run();
  void finish(std::unique_ptr<Transfer> transfer, std::optional<Error> error);

  CURLM* multi_ = nullptr;
  std::mutex mutex_;  // guards queue_ and stopping_
  std::vector<std::function<void()>> queue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> next_id_{1};
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;  // worker thread only
  // The store of the trust set the last TLS connection used; worker thread only.
  std::shared_ptr<const TrustSet> store_trust_;
  X509_STORE* store_ = nullptr;
  std::atomic<std::uint64_t> store_builds_{0};
  // The time-out of the worker's current wait in milliseconds, -1 for none.
  std::atomic<long> wait_timeout_ms_{-1};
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

// curl loads no certificates itself (see prepare); every TLS connection, to
// the target or to an https proxy, takes the engine's store of its trust set.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto& t = *static_cast<const Transfer*>(user);
  X509_STORE* store = t.config->engine->trust_store(t.config->trust);
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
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
  thread_ = std::thread([this] {
    runtime::name_this_thread("http-engine");
    run();
  });
}

Engine::~Engine() {
  shutdown();
  curl_multi_cleanup(multi_);
  if (store_ != nullptr) X509_STORE_free(store_);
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

X509_STORE* Engine::trust_store(const std::shared_ptr<const TrustSet>& trust) {
  if (store_ != nullptr && store_trust_ == trust) return store_;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // The roots curl would read itself: its bundle file and its hashed folder
  // (looked into only for an issuer the bundle lacks).
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool ok = true;
  if (info->cainfo != nullptr) ok &= X509_STORE_load_locations(store, info->cainfo, nullptr) == 1;
  if (info->capath != nullptr) ok &= X509_STORE_load_locations(store, nullptr, info->capath) == 1;
  if (info->cainfo == nullptr && info->capath == nullptr) ok &= X509_STORE_set_default_paths(store) == 1;
  // The extra authorities were checked when the trust set was loaded.
  if (ok && trust && trust->has_extra()) ok &= add_authorities(store, trust->extra_ca_pem).has_value();
  if (!ok) {
    X509_STORE_free(store);
    ERR_clear_error();
    return nullptr;
  }
  if (store_ != nullptr) X509_STORE_free(store_);  // connections made with it hold their own references
  store_ = store;
  store_trust_ = trust;
  store_builds_.fetch_add(1);
  return store_;
}

EngineWait Engine::wait_state() const {
  const long ms = wait_timeout_ms_.load();
  EngineWait wait{.store_builds = store_builds_.load()};
  if (ms >= 0) wait.timeout = std::chrono::milliseconds(ms);
  return wait;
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
    // With nothing to transfer the worker waits for a wake-up (`post`) only;
    // with transfers, for their sockets or curl's next timer.
    long timeout_ms = -1;
    if (!transfers_.empty() && curl_multi_timeout(multi_, &timeout_ms) != CURLM_OK) timeout_ms = 0;
    wait_timeout_ms_.store(timeout_ms);
    const int wait_ms = timeout_ms < 0 ? INT_MAX : static_cast<int>(std::min<long>(timeout_ms, INT_MAX));
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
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
    const std::optional<std::size_t> chosen = choose_proxy(options.proxies, request.url);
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
  // The certificates come from the engine's store of the trust set, so that
  // a new connection does not read the system roots again; curl's own cache
  // of them stays off, since it would hand one store to every trust set.
  ok &= set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  ok &= set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  ok &= set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  ok &= set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  ok &= set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  ok &= set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  ok &= set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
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

std::shared_ptr<const ClientConfig> make_client_config(HttpClient::Options options) {
  auto config = std::make_shared<ClientConfig>();
  config->options = std::move(options);
  for (const Proxy& proxy : config->options.proxies) {
    auto url = checked_proxy_url(proxy.url);
    if (!url) {
      config->proxy_error = url.error();
      break;
    }
    config->proxy_urls.push_back(std::move(*url));
  }
  config->trust = trust_set();
  config->engine = Engine::instance();
  config->share = curl_share_init();
  if (config->share != nullptr) curl_share_setopt(config->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return config;
}

const HttpClient::Options& client_options(const ClientConfig& config) { return config.options; }

const std::optional<Error>& client_error(const ClientConfig& config) { return config.proxy_error; }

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

EngineWait engine_wait() { return Engine::instance()->wait_state(); }

}  // namespace detail

void prepare_trust_store() {
  auto engine = detail::Engine::instance();
  (void)engine->post([e = engine.get(), trust = trust_set()] { (void)e->trust_store(trust); });
}

}  // namespace tolvex::net
