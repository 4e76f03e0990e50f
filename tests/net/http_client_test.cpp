#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_engine.h"
#include "net/multipart.h"
#include "net/test_server.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tolvex::net {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::ReceivedRequest;
using testing::TestServer;
using runtime::Awaitable;

template <class T>
Result<T> flatten(Result<Result<T>> r) {
  if (!r) return fail(r.error());
  return std::move(*r);
}

class HttpClientTest : public ::testing::Test {
 protected:
  ~HttpClientTest() override { rt_.shutdown(); }

  Result<Response> send(const HttpClient& client, Request request) {
    return flatten(rt_.block_on(client.send(std::move(request))));
  }
  Result<std::string> read_all(Response& response) { return flatten(rt_.block_on(response.body.read_all())); }
  Result<std::optional<std::string>> next_chunk(Response& response) {
    return flatten(rt_.block_on(response.body.next_chunk()));
  }
  // Sends and reads the whole body.
  Result<std::pair<Response, std::string>> fetch(const HttpClient& client, Request request) {
    auto r = send(client, std::move(request));
    if (!r) return fail(r.error());
    auto body = read_all(*r);
    if (!body) return fail(body.error());
    return std::pair{std::move(*r), std::move(*body)};
  }

  runtime::Runtime rt_{{.worker_threads = 2, .blocking_threads = 1}};
};

// Answers by path; the rest of the tests add their own handlers.
void echo_handler(const ReceivedRequest& req, Connection& c) {
  if (req.target == "/hello") {
    c.respond(200, {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"X-Trace", "t"}, {"Set-Cookie", "b=2"}},
              "hello world");
  } else if (req.target == "/echo") {
    c.respond(201, {{"X-Method", req.method}}, req.body);
  } else if (req.target == "/head") {
    // A HEAD answer announces a length but carries no body.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-Head: yes\r\n\r\n");
  } else if (req.target == "/teapot") {
    c.respond(799);
  } else {
    c.respond(404, {}, "missing");
  }
}

TEST_F(HttpClientTest, GetReadsStatusHeadersInOrderAndBody) {
  TestServer server(echo_handler);
  HttpClient client;
  auto r = fetch(client, {.url = server.url("/hello")});
  ASSERT_TRUE(r) << r.error().message();
  auto& [response, body] = *r;
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.status_text(), "200 OK");
  EXPECT_EQ(body, "hello world");
  EXPECT_EQ(response.url, server.url("/hello"));
  std::vector<std::string> names;
  for (const auto& h : response.headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Set-Cookie", "X-Trace", "Set-Cookie", "Content-Length"}));
  EXPECT_EQ(response.headers_named("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(response.header("content-length"), "11");

  auto missing = fetch(client, {.url = server.url("/nothing")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->first.status_text(), "404 Not Found");
  EXPECT_EQ(missing->second, "missing");
  auto odd = fetch(client, {.url = server.url("/teapot")});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->first.status_text(), "799 <unknown status code>");
}

TEST_F(HttpClientTest, RequestHeadersGoOutInOrderWithRepeatsAndNoTransportExtras) {
  TestServer server(echo_handler);
  HttpClient plain;
  auto r = fetch(plain, {.method = "POST",
                         .url = server.url("/echo"),
                         .headers = {{"X-One", "1"}, {"X-Multi", "a"}, {"X-Two", "2"}, {"X-Multi", "b"}, {"X-Empty", ""}},
                         .body = RequestBody::bytes("payload")});
  ASSERT_TRUE(r) << r.error().message();
  auto req = server.requests().at(0);
  std::vector<std::pair<std::string, std::string>> custom;
  for (const auto& h : req.headers) {
    if (h.first.starts_with("X-")) custom.push_back(h);
  }
  EXPECT_EQ(custom, (std::vector<std::pair<std::string, std::string>>{
                        {"X-One", "1"}, {"X-Multi", "a"}, {"X-Two", "2"}, {"X-Multi", "b"}, {"X-Empty", ""}}));
  EXPECT_EQ(req.header("Content-Length"), "7");
  EXPECT_FALSE(req.header("Content-Type")) << "no form type added to a POST";
  EXPECT_FALSE(req.header("Expect"));
  EXPECT_FALSE(req.header("User-Agent"));

  HttpClient named({.user_agent = "tolvex-test/1"});
  ASSERT_TRUE(fetch(named, {.url = server.url("/hello")}));
  EXPECT_EQ(server.requests().at(1).header("User-Agent"), "tolvex-test/1");
}

TEST_F(HttpClientTest, MethodsAreSentAsWrittenWithTheirBodies) {
  TestServer server(echo_handler);
  HttpClient client;
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  for (const auto& c : std::vector<Case>{{"POST", "a=b"}, {"PUT", "{}"}, {"PATCH", "x"}, {"DELETE", std::nullopt},
                                         {"post", "lower"}, {"POST", std::nullopt}, {"GET", std::nullopt}}) {
    SCOPED_TRACE(c.method);
    Request request{.method = c.method, .url = server.url("/echo")};
    if (c.body) request.body = RequestBody::bytes(*c.body);
    auto r = fetch(client, std::move(request));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first.header("X-Method"), c.method);
    EXPECT_EQ(r->second, c.body.value_or(""));
  }
}

TEST_F(HttpClientTest, HeadWithContentLengthDoesNotWaitForABody) {
  TestServer server(echo_handler);
  HttpClient client({.total_timeout = 10s});
  auto r = fetch(client, {.method = "HEAD", .url = server.url("/head")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first.status, 200u);
  EXPECT_EQ(r->first.header("Content-Length"), "1000");
  EXPECT_EQ(r->second, "");
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST_F(HttpClientTest, StreamedRequestBodies) {
  TestServer server(echo_handler);
  HttpClient client;

  {
    SCOPED_TRACE("channel of chunks, size unknown: chunked");
    auto [tx, rx] = runtime::channel<std::string>(2);
    auto producer = rt_.spawn([](runtime::Sender<std::string> out) -> Awaitable<void> {
      for (int i = 0; i < 50; ++i) (void)co_await out.send("chunk-" + std::to_string(i) + ";");
    }(std::move(tx)));
    auto r = fetch(client, {.method = "POST", .url = server.url("/echo"), .body = RequestBody::chunks(std::move(rx))});
    ASSERT_TRUE(r) << r.error().message();
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "chunk-" + std::to_string(i) + ";";
    EXPECT_EQ(r->second, expected);
    EXPECT_TRUE(server.requests().back().chunked);
  }
  {
    SCOPED_TRACE("pull source of declared size: Content-Length");
    const std::string data(200'000, 'p');
    std::size_t offset = 0;
    PullSource source = [&](std::span<char> buffer) -> Result<std::size_t> {
      const std::size_t n = std::min(buffer.size(), data.size() - offset);
      std::copy_n(data.data() + offset, n, buffer.data());
      offset += n;
      return n;
    };
    auto r = fetch(client, {.method = "PUT", .url = server.url("/echo"),
                            .body = RequestBody::pull(std::move(source), data.size())});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->second, data);
    EXPECT_EQ(server.requests().back().header("Content-Length"), std::to_string(data.size()));
    EXPECT_FALSE(server.requests().back().chunked);
  }
  {
    SCOPED_TRACE("a failing pull source ends the request with its error");
    PullSource source = [](std::span<char>) -> Result<std::size_t> { return fail("disk gone"); };
    auto r = send(client, {.method = "POST", .url = server.url("/echo"), .body = RequestBody::pull(std::move(source))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "disk gone");
  }
}

TEST_F(HttpClientTest, MultipartBodyHasExactlyTheGivenBytes) {
  TestServer server(echo_handler);
  HttpClient client;
  MultipartBody form("XyZ-boundary");
  form.add_part({{"Content-Disposition", "form-data; name=\"subject\""}}, "Hi");
  const std::string file(70'000, 'f');
  std::size_t offset = 0;
  form.add_part({{"Content-Disposition", "form-data; name=\"file\"; filename=\"a.bin\""},
                 {"Content-Type", "application/octet-stream"}},
                [&](std::span<char> buffer) -> Result<std::size_t> {
                  const std::size_t n = std::min(buffer.size(), file.size() - offset);
                  std::copy_n(file.data() + offset, n, buffer.data());
                  offset += n;
                  return n;
                },
                file.size());
  const std::string expected =
      "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"subject\"\r\n\r\nHi\r\n"
      "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      file + "\r\n--XyZ-boundary--\r\n";
  EXPECT_EQ(form.size_bytes(), expected.size());
  const std::string type = form.content_type();
  EXPECT_EQ(type, "multipart/form-data; boundary=XyZ-boundary");
  auto r = fetch(client, {.method = "POST", .url = server.url("/echo"), .headers = {{"Content-Type", type}},
                          .body = std::move(form).into_body()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second, expected);
  EXPECT_EQ(server.requests().back().header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(server.requests().back().header("Content-Type"), type);
}

TEST_F(HttpClientTest, ResponseBodyIsPullStreamed) {
  std::promise<void> first_read;
  auto first_read_done = first_read.get_future().share();
  const std::string big(3 * 1024 * 1024, 'b');
  TestServer server([&](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/chunks") {
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
      first_read_done.wait();  // the second piece is sent only after the first was read
      c.write("6\r\nsecond\r\n0\r\n\r\n");
    } else {
      c.respond(200, {}, big);
    }
  });
  HttpClient client;
  auto r = send(client, {.url = server.url("/chunks")});
  ASSERT_TRUE(r) << r.error().message();
  auto chunk = next_chunk(*r);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ(**chunk, "first");
  first_read.set_value();
  auto rest = read_all(*r);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "second");
  auto end = next_chunk(*r);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // More than the transport buffers for a reader: received in pieces, complete.
  auto large = fetch(client, {.url = server.url("/big")});
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(large->second.size(), big.size());
  EXPECT_EQ(large->second, big);
}

TEST_F(HttpClientTest, Redirects) {
  TestServer server([](const ReceivedRequest& req, Connection& c) {
    if (req.target.starts_with("/hop/")) {
      const int n = std::stoi(req.target.substr(5));
      c.respond(302, {{"Location", n == 0 ? "/final" : "/hop/" + std::to_string(n - 1)}}, "moved");
    } else if (req.target == "/cross") {
      c.respond(302, {{"Location", req.header("X-To").value_or("")}});
    } else {
      c.respond(200, {{"X-Auth", req.header("Authorization").value_or("none")},
                      {"X-Cookie", req.header("Cookie").value_or("none")},
                      {"X-Got-Mine", req.header("X-Mine").value_or("none")},
                      {"X-Got-Kept", req.header("X-Kept").value_or("none")}},
                "done");
    }
  });
  struct Case {
    const char* name;
    unsigned max_redirects;
    std::string path;
    unsigned status;  // 0: the request fails
    std::string url;
  };
  for (const auto& c : std::vector<Case>{
           {"limit 0 returns the 302", 0, "/hop/0", 302, server.url("/hop/0")},
           {"default follows", 10, "/hop/3", 200, server.url("/final")},
           {"exactly at the limit", 2, "/hop/1", 200, server.url("/final")},
           {"over the limit fails", 2, "/hop/2", 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    HttpClient client({.max_redirects = c.max_redirects});
    auto r = fetch(client, {.url = server.url(c.path)});
    if (c.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Number of redirects hit maximum amount");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first.status, c.status);
    EXPECT_EQ(r->first.url, c.url);
    if (c.status == 302) {
      EXPECT_EQ(r->first.header("Location"), "/final");
      EXPECT_EQ(r->second, "moved");
    }
  }

  HttpClient client;
  for (const auto& [host, auth, cookie] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"127.0.0.1", "Bearer secret", "s=1"},
                                                                      {"localhost", "none", "none"}}) {
    SCOPED_TRACE("redirect to " + host);
    auto r = fetch(client, {.url = server.url("/cross"),
                            .headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"},
                                        {"X-Mine", "user-7"}, {"X-Kept", "k"},
                                        {"X-To", server.url("/final", host)}},
                            .origin_only_headers = {"x-mine"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first.url, server.url("/final", host));
    EXPECT_EQ(r->first.header("X-Auth"), auth);
    EXPECT_EQ(r->first.header("X-Cookie"), cookie);
    EXPECT_EQ(r->first.header("X-Got-Mine"), host == "127.0.0.1" ? "user-7" : "none");
    EXPECT_EQ(r->first.header("X-Got-Kept"), "k");
  }
  // A relative Location stays on the origin.
  auto relative = fetch(client, {.url = server.url("/cross"),
                                 .headers = {{"X-Mine", "user-7"}, {"X-To", "/final"}},
                                 .origin_only_headers = {"X-Mine"}});
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(relative->first.header("X-Got-Mine"), "user-7");
}

TEST_F(HttpClientTest, TotalTimeoutEndsAHangingExchange) {
  TestServer server([](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/partial") c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    c.hang();
  });
  HttpClient client({.total_timeout = 200ms});
  auto before_head = send(client, {.url = server.url("/silent")});
  ASSERT_FALSE(before_head);
  EXPECT_EQ(before_head.error().message(), "Timeout was reached");

  auto r = send(client, {.url = server.url("/partial")});
  ASSERT_TRUE(r) << r.error().message();
  auto body = read_all(*r);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "Timeout was reached");
}

TEST_F(HttpClientTest, CancellationFromAnotherThread) {
  TestServer server([](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/partial") c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n");
    c.hang();
  });
  HttpClient client;
  {
    SCOPED_TRACE("before the head: the send ends");
    CancelToken cancel;
    auto task = rt_.spawn(client.send({.url = server.url("/silent"), .cancel = cancel}));
    server.wait_for_requests(1);
    std::thread([cancel] { cancel.cancel(); }).join();
    auto r = flatten(flatten(rt_.block_on(task.join())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled");
  }
  {
    SCOPED_TRACE("mid-body: the next read ends");
    CancelToken cancel;
    auto r = send(client, {.url = server.url("/partial"), .cancel = cancel});
    ASSERT_TRUE(r) << r.error().message();
    auto chunk = next_chunk(*r);
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_EQ(**chunk, "some");
    std::thread([cancel] { cancel.cancel(); }).join();
    auto rest = next_chunk(*r);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().message(), "cancelled");
  }
  {
    SCOPED_TRACE("already cancelled: nothing is sent");
    CancelToken cancel;
    cancel.cancel();
    const auto seen = server.requests().size();
    auto r = send(client, {.url = server.url("/silent"), .cancel = cancel});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled");
    EXPECT_EQ(server.requests().size(), seen);
  }
}

TEST_F(HttpClientTest, ConnectionsAreReusedPerClient) {
  TestServer server(echo_handler);
  HttpClient first;
  HttpClient second;
  ASSERT_TRUE(fetch(first, {.url = server.url("/hello")}));
  ASSERT_TRUE(fetch(first, {.url = server.url("/hello")}));
  ASSERT_TRUE(fetch(second, {.url = server.url("/hello")}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[0].connection, requests[2].connection) << "another client has its own pool";
}

// While a transfer runs the engine waits for its socket or curl's timer (the
// transfer's time-out here); once nothing is transferred it waits for a
// wake-up only, so an idle program's engine never turns its loop.
TEST_F(HttpClientTest, TheEngineWaitsWithoutATimeOutWhileNothingIsTransferred) {
  using tolvex::testing::eventually;
  TestServer server([](const ReceivedRequest&, Connection& c) { c.hang(); });
  HttpClient client({.total_timeout = 30s});
  CancelToken cancel;
  auto task = rt_.spawn(client.send({.url = server.url("/silent"), .cancel = cancel}));
  server.wait_for_requests(1);
  EXPECT_TRUE(eventually([] {
    const auto timeout = detail::engine_wait().timeout;
    return timeout && *timeout <= 30s;
  })) << "waiting for an answer, the engine keeps the transfer's timer";
  cancel.cancel();
  auto r = flatten(flatten(rt_.block_on(task.join())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_TRUE(eventually([] { return !detail::engine_wait().timeout; }))
      << "idle, the engine still wakes every " << detail::engine_wait().timeout->count() << " ms";
}

TEST_F(HttpClientTest, TransportAndRequestErrors) {
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    testing::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  HttpClient client;
  auto refused = send(client, {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Couldn't connect to server");

  auto scheme = send(client, {.url = "ftp://127.0.0.1/"});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "Unsupported protocol");

  auto injected = send(client, {.url = "http://127.0.0.1:1/", .headers = {{"X-Bad", "a\r\nEvil: 1"}}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(), "invalid value of header \"X-Bad\"");
}

TEST_F(HttpClientTest, HeaderValuesFollowTheOneHeaderValueRule) {
  TestServer server(echo_handler);
  HttpClient client;
  struct Case {
    std::string value;
    bool sent;
  };
  const Case cases[] = {
      {"tab\tand \xc3\xa9", true}, {"", true}, {std::string("nul\0", 4), false}, {"bell\x07", false},
      {"line\nfeed", false},       {"del\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_valid_header_value(c.value), c.sent);
    const auto before = server.requests().size();
    auto r = fetch(client, {.url = server.url("/hello"), .headers = {{"X-Value", c.value}}});
    if (c.sent) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(server.requests().back().header("X-Value"), c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid value of header \"X-Value\"");
      EXPECT_EQ(server.requests().size(), before);
    }
  }

  Headers headers{{"accept", "a"}, {"X-Other", "o"}, {"Accept", "b"}};
  set_header(headers, "ACCEPT", "c");
  EXPECT_EQ(headers, (Headers{{"X-Other", "o"}, {"ACCEPT", "c"}}));
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment) {
  TestServer proxy([](const ReceivedRequest& req, Connection& c) { c.respond(200, {}, "via proxy: " + req.target); });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  HttpClient client;
  auto r = fetch(client, {.url = "http://proxied.invalid/hello"});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->second, "via proxy: http://proxied.invalid/hello");
}

TEST_F(HttpClientTest, ProgressReportsUploadAndDownload) {
  const std::string down(400'000, 'd');
  TestServer server([&](const ReceivedRequest&, Connection& c) { c.respond(200, {}, down); });
  std::mutex mutex;
  std::vector<Progress> seen;
  HttpClient client;
  const std::string up(300'000, 'u');
  auto r = fetch(client, {.method = "POST",
                          .url = server.url("/up"),
                          .body = RequestBody::bytes(up),
                          .on_progress = [&](const Progress& p) {
                            std::lock_guard lock(mutex);
                            seen.push_back(p);
                          }});
  ASSERT_TRUE(r) << r.error().message();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Progress{up.size(), up.size(), down.size(), down.size()}));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].uploaded_bytes, seen[i - 1].uploaded_bytes);
    EXPECT_GE(seen[i].downloaded_bytes, seen[i - 1].downloaded_bytes);
  }
}

}  // namespace
}  // namespace tolvex::net
