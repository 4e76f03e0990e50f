// A small HTTP/1.1 server on 127.0.0.1 for the transport's tests, over plain
// TCP or TLS with a CA made for the test. Each connection is served on its own
// thread by a handler that writes raw bytes, so a test can answer exactly as
// it needs: chunked, partial, slow or never.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvex::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// A CA and a server certificate it signed, for 127.0.0.1 and localhost.
struct TestPki {
  // Only clients need this one. TestServer loads cert_pem and key_pem, while a test gives ca_pem
  // to the code that has to trust the server.
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {

// Runs `write` against a memory BIO and returns the text it produced. `write` has to return 1 on
// success, as the PEM_write_bio functions do.
inline std::string to_pem(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (write(bio) != 1) throw std::runtime_error("PEM write failed");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before BIO_free releases it.
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// Builds one extension from OpenSSL's text syntax, such as "critical,CA:TRUE". Both certificates
// go into the context because key identifiers are worked out from them: "hash" from the subject's
// key, "keyid:always" from the issuer.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context starts uninitialised on the stack, and X509V3_set_ctx does not touch its database
  // pointer.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("extension failed");
  // X509_add_ext stores a copy at the end of the list (-1), so `ext` still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns. The caller sets the issuer, adds the
// extensions and signs last.
inline X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 stands for X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // The validity starts an hour back, so the certificate is already in force when a test uses it,
  // and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
  X509_set_pubkey(cert, key);
  // The first -1 has OpenSSL take the length with strlen; the second appends the entry to the
  // name.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

}  // namespace detail

// Each call makes new keys, so two results are unrelated: a client that trusts one CA rejects a
// server using the other's certificate.
inline TestPki make_test_pki() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = detail::new_cert(ca_key, "net test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  detail::add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  detail::add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's authority key identifier is taken from this extension, so it has to
  // exist before that certificate is built.
  detail::add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing comes after the last of them.
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = detail::new_cert(key, "localhost", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  detail::add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  detail::add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  // An address is matched against IP entries and a name against DNS entries, so both hosts that
  // tests connect to are listed.
  detail::add_ext(cert, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  detail::add_ext(cert, ca, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, ca_key, EVP_sha256());

  TestPki pki{detail::to_pem([ca](BIO* b) { return PEM_write_bio_X509(b, ca); }),
              detail::to_pem([cert](BIO* b) { return PEM_write_bio_X509(b, cert); }),
              detail::to_pem([key](BIO* b) {
                // No cipher and no passphrase: the key is written unencrypted and loads without a
                // password callback.
                return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
              })};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

// One request as the server read it.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  bool chunked = false;
  std::size_t connection = 0;  // 1-based number of the connection it came on

  // The first match wins and case is ignored. A header sent with an empty value gives an empty
  // string, not nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
  }
  // A header sent twice gives two values, in the order received; a name that never came gives an
  // empty vector.
  [[nodiscard]] std::vector<std::string> headers_named(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) values.push_back(v);
    }
    return values;
  }
};

// Reads one request, keeping its header lines exactly in the order received.
class RecordingParser : public http::basic_parser<true> {
 public:
  // Filled by the callbacks below during http::read; serve_stream moves it out afterwards.
  ReceivedRequest request;

 private:
  // The views point into the read buffer, so they are copied.
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                       boost::system::error_code&) override {
    request.method = std::string(method);
    request.target = std::string(target);
  }
  // The base class requires this override, but a request parser never reaches it.
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  // The parser's chunked() is defined only once the header section is complete, which is the case
  // here.
  void on_header_impl(boost::system::error_code&) override { request.chunked = chunked(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  // Chunks are joined: "ab" and "cd" give the body "abcd". A test sees the same body for either
  // framing, and `chunked` tells which it was.
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// Connection refers to the server but comes first, so hang() is defined after TestServer.
class TestServer;

// The handler's side of one connection.
class Connection {
 public:
  // The writer hides the stream type, so one handler serves TCP and TLS alike. It refers to
  // serve_stream's stream, so a Connection must not be kept after the handler returns.
  Connection(TestServer& server, std::function<bool(std::string_view)> writer)
      : server_(server), writer_(std::move(writer)) {}

  // Writes raw bytes; false once the peer is gone.
  bool write(std::string_view bytes) { return writer_(bytes); }
  // A complete answer with Content-Length.
  bool respond(unsigned status, std::vector<std::pair<std::string, std::string>> headers = {},
               std::string_view body = {}) {
    // Status 200 with the body "hi" gives the line "Content-Length: 2". That header is added here,
    // so passing it in `headers` would send it twice.
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
    for (const auto& [n, v] : headers) text += n + ": " + v + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return write(text);
  }
  // Closes the connection after the handler returns.
  void close() { closed_ = true; }
  // Read by serve_stream after the handler returns; while false, the next request is read from the
  // same connection.
  [[nodiscard]] bool closed() const { return closed_; }
  // Blocks until the server stops: an answer that never comes.
  void hang();

 private:
  TestServer& server_;
  std::function<bool(std::string_view)> writer_;
  bool closed_ = false;
};

using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

// Listens on 127.0.0.1 on a free port; stops (closing every connection and
// releasing every hanging handler) when destroyed.
class TestServer {
 public:
  // A `pki` turns TLS on. It is read only here, so it need not outlive the constructor.
  explicit TestServer(Handler handler, const TestPki* pki = nullptr)
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (pki != nullptr) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(pki->cert_pem));
      tls_->use_private_key(asio::buffer(pki->key_pem), asio::ssl::context::pem);
    }
    // The acceptor is already bound and listening, so the real port is known and clients can
    // connect before the accept thread runs.
    port_ = acceptor_.local_endpoint().port();
    // Started in the body because accept_loop uses mutex_ and other members declared after
    // accept_thread_.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Shutdown ends blocking reads and writes in the connection threads but leaves each
      // descriptor owned by its socket.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Once this thread has ended nothing adds to threads_, so the swap below gets them all.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // The threads are moved out because serve() takes mutex_ before it ends; joining with the
      // lock held would deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The scheme follows from whether a `pki` was given. `path` is appended as it is, so it has to
  // bring its leading slash.
  [[nodiscard]] std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }
  [[nodiscard]] std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Blocks until `count` requests arrived (or the server stops).
  void wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts from the server's start, not from this call: once two requests have come, waiting for
    // 2 returns at once.
    cv_.wait(lock, [&] { return stopping_ || requests_.size() >= count; });
  }

  void wait_until_stopped() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_; });
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mutex_);
      // Checked under the lock the destructor uses: either the descriptor is in fds_ before the
      // destructor shuts them down, or the connection is dropped here.
      if (ec || stopping_) return;
      const std::size_t number = ++connections_;
      fds_.push_back(socket.native_handle());
      threads_.emplace_back([this, number, s = std::move(socket)]() mutable { serve(std::move(s), number); });
    }
  }

  void serve(tcp::socket socket, std::size_t number) {
    if (tls_) {
      // The TLS stream only refers to the socket, so the descriptor is still available for the
      // removal below.
      asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // After a failed handshake, such as a client rejecting the certificate, no request is
      // recorded.
      if (!ec) serve_stream(stream, number);
    } else {
      serve_stream(socket, number);
    }
    // Forgotten before the socket closes: the number may be reused at once.
    std::lock_guard lock(mutex_);
    std::erase(fds_, socket.native_handle());
  }

  template <class Stream>
  void serve_stream(Stream& stream, std::size_t number) {
    // Kept across requests, since a read may already hold the first bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request needs a new one.
      RecordingParser parser;
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      // This is also the normal end: a client closing its connection is reported as an error.
      if (ec) return;
      ReceivedRequest request = std::move(parser.request);
      request.connection = number;
      {
        std::lock_guard lock(mutex_);
        // Recorded and announced before the handler runs, so a test can wait for a request whose
        // answer never comes.
        requests_.push_back(request);
      }
      cv_.notify_all();
      Connection connection(*this, [&stream](std::string_view bytes) {
        boost::system::error_code wec;
        asio::write(stream, asio::buffer(bytes.data(), bytes.size()), wec);
        return !wec;
      });
      // Called without mutex_, and at the same time for several connections, so a test has to
      // guard whatever its handler shares.
      handler_(request, connection);
      if (connection.closed()) return;
    }
  }

  Handler handler_;
  // Declared before acceptor_, which is built on it. It is never run, as all operations are
  // synchronous.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::size_t connections_ = 0;
  std::vector<int> fds_;
  // One per accepted connection, kept after the connection ends and joined in the destructor.
  std::vector<std::thread> threads_;
  std::vector<ReceivedRequest> requests_;
};

inline void Connection::hang() { server_.wait_until_stopped(); }

}  // namespace tolvex::net::testing
