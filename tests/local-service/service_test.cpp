// Integration tests of tolvex-local-service: a real process on 127.0.0.1,
// driven over HTTPS (trusting its test CA) and plain HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "json/reader.h"
#include "json/writer.h"
#include "records/api_user.h"
#include "records/backend_session.h"
#include "support/eventually.h"
#include "support/local_service_suite.h"

namespace tolvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives a running service through real HTTP clients and checks its answers together with what it
// recorded. Tests seed or script the service through service(), send requests over https() or
// http(), and then read back the answer, the stored objects, the sessions or the request log.
// api() adds the access token in tokens_, while json_of() and text_of() turn bodies into values to
// compare. Tests that count log entries need a log that is empty at the start or that they clear
// first. The restart test stands outside the fixture, because it starts the service three times on
// one data folder.
class LocalServiceTest : public LocalServiceSuite {
 protected:

  // A body that is not JSON fails the test but still returns a default value, so that the caller's
  // lookups can go on.
  static json::Value json_of(const HttpResponse& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }

  // A request with the current access token.
  Result<HttpResponse> api(HttpClient& client, std::string method, std::string target, std::string body = {}) {
    return client.send({.method = std::move(method),
                        .target = std::move(target),
                        .headers = {bearer(tokens_.access_token), {"Content-Type", "application/json"}},
                        .body = std::move(body)});
  }

};


// A missing key or a value of another type gives "<not text>", which then shows up in the failed
// comparison instead of a null pointer being followed.
std::string text_of(const json::Value& v, std::string_view key) {
  const auto* s = v[key].as_string();
  return s != nullptr ? *s : std::string("<not text>");
}

TEST_F(LocalServiceTest, StartsWithTlsFilesThatClientsTrustForEveryLoopbackName) {
  const auto tls = service().folder() / "tls";
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(tls / name));
  }
  // The private key must give no rights to group or others. Mode 0600 leaves nothing after the
  // mask and passes; 0640 leaves 0040 and fails.
  const auto key_perms = std::filesystem::status(tls / "key.pem").permissions();
  EXPECT_EQ(key_perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // The certificate has to cover both names, so each host gets its own client and its own
  // handshake.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto client = service().https(host);
    auto r = client.get("/users/me", {bearer(tokens_.access_token)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200u);
  }
  // A client that trusts another CA refuses the server.
  auto stranger = HttpClient::https("127.0.0.1", service().https_port(), tls / "cert.pem");
  // The token is valid, so only the TLS handshake can stop this request. The result therefore
  // holds an error and not an answer with a status.
  EXPECT_FALSE(stranger.get("/users/me", {bearer(tokens_.access_token)}));
}

TEST_F(LocalServiceTest, ConnectivityProbeAnswers204OverPlainHttp) {
  auto client = service().http();
  auto r = client.send({.method = "HEAD", .target = "/generate_204"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204u);
  auto log = service().requests();
  ASSERT_TRUE(log);
  // The log must hold the probe alone, so nothing the set-up did before may appear in it.
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].listener, "http");
  EXPECT_EQ((*log)[0].method, "HEAD");
}

TEST_F(LocalServiceTest, ApiRequestsWithoutAValidAccessTokenGet401) {
  // A second pair is minted to be expired, so that the tokens in tokens_ stay valid for the cases
  // that misuse them in other ways.
  auto expired = service().mint_tokens();
  ASSERT_TRUE(expired);
  ASSERT_TRUE(service().expire_token(expired->access_token));
  struct Case {
    const char* name;
    std::vector<HttpHeader> headers;
  };
  const std::vector<Case> cases{
      {"no header", {}},
      {"unknown token", {bearer("at-unknown")}},
      {"expired token", {bearer(expired->access_token)}},
      {"refresh token used as access token", {bearer(tokens_.refresh_token)}},
      {"not a bearer scheme", {{"Authorization", "Basic " + tokens_.access_token}}},
  };
  auto client = service().https();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids x and y do not exist. Getting 401 and not 404 for them shows that the token is
    // checked before the lookup.
    for (const char* target : {"/users/me", "/sessions/x", "/recordings/y"}) {
      SCOPED_TRACE(target);
      auto r = client.get(target, c.headers);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 401u);
    }
  }
}

TEST_F(LocalServiceTest, UserIsAnsweredInTheBackendsSnakeCaseForm) {
  ASSERT_TRUE(service().seed_user(json::Object{{"id", "u-7"},
                                               {"billing_account", json::Object{{"plan", "enterprise"}}},
                                               {"gdpr", true},
                                               {"first_name", "Ada"}}));
  // The tokens belong to the user they are minted for, which is how /users/me knows whom to answer
  // with.
  auto tokens = service().mint_tokens("u-7");
  ASSERT_TRUE(tokens);
  auto client = service().https();
  auto r = client.get("/users/me", {bearer(tokens->access_token)});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200u);
  const auto user = json_of(*r);
  EXPECT_EQ(text_of(user, "id"), "u-7");
  EXPECT_EQ(text_of(user["billing_account"], "plan"), "enterprise");
  EXPECT_EQ(user["gdpr"].as_bool(), true);
  EXPECT_EQ(text_of(user, "first_name"), "Ada");
  // The program's own reader accepts the answer.
  auto read = records::ApiUser::from_json_text(r->body);
  // The reader has to turn the snake case keys into its own fields, with the plan text
  // "enterprise" becoming PlanTier::Enterprise.
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, "u-7");
  EXPECT_EQ(read->billing_account.plan, records::PlanTier::Enterprise);
  EXPECT_TRUE(read->gdpr);

  // The default user carries the required keys too.
  auto own = client.get("/users/me", {bearer(tokens_.access_token)});
  ASSERT_TRUE(own);
  const auto demo = json_of(*own);
  EXPECT_EQ(text_of(demo["billing_account"], "plan"), "free");
  EXPECT_EQ(demo["gdpr"].as_bool(), false);
  EXPECT_TRUE(records::ApiUser::from_json_text(own->body));
  // Minting fails for a user id that the service does not know, so a user has to be seeded before
  // tokens are asked for.
  EXPECT_FALSE(service().mint_tokens("nobody"));
}

TEST_F(LocalServiceTest, RefreshWithBearerSetsAnAccessTokenCookieThatAuthorizes) {
  auto client = service().https();
  auto r = client.send({.method = "POST", .target = "/users/me/token", .headers = {bearer(tokens_.refresh_token)}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 200u);
  const auto cookies = r->headers_named("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  ASSERT_TRUE(cookies[0].starts_with("access_token=")) << cookies[0];
  // 13 is the length of "access_token=". For "access_token=abc; Path=/" the semicolon is at 16, so
  // 3 characters are taken: "abc". Without a semicolon the count becomes huge and substr() takes
  // the rest of the text.
  const std::string fresh = cookies[0].substr(13, cookies[0].find(';') - 13);
  // The cookie must hold a new token; if it were the old one, the 200 below would prove nothing
  // about the refresh.
  EXPECT_NE(fresh, tokens_.access_token);

  auto me = client.get("/users/me", {bearer(fresh)});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200u);
}

TEST_F(LocalServiceTest, RefreshWithJsonBodyAnswersTheTokenPair) {
  auto client = service().https();
  // No Authorization header is sent here, so the token in the body is the only proof. The answer
  // then carries the pair as JSON, with the same refresh token given back.
  auto r = client.post("/users/me/token", json::to_string(json::Object{{"refresh_token", tokens_.refresh_token}}),
                       {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200u);
  const auto pair = json_of(*r);
  EXPECT_EQ(text_of(pair, "refresh_token"), tokens_.refresh_token);
  auto me = client.get("/users/me", {bearer(text_of(pair, "access_token"))});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200u);
}

TEST_F(LocalServiceTest, RefreshIsRefusedForBadRefreshTokens) {
  auto expired = service().mint_tokens();
  ASSERT_TRUE(expired);
  // Only the refresh token of this extra pair is expired. It is then tried in both places a
  // refresh token may stand, the header and the body.
  ASSERT_TRUE(service().expire_token(expired->refresh_token));
  struct Case {
    const char* name;
    std::vector<HttpHeader> headers;
    std::string body;
  };
  // In the last case the token in the body is good, so a service that fell back to the body after
  // a bad bearer would answer 200. The header alone must decide once it is present.
  const std::vector<Case> cases{
      {"expired refresh token as bearer", {bearer(expired->refresh_token)}, ""},
      {"access token as bearer", {bearer(tokens_.access_token)}, ""},
      {"unknown bearer", {bearer("rt-nope")}, ""},
      {"empty bearer", {{"Authorization", "Bearer "}}, ""},
      {"expired refresh token in body", {}, "{\"refresh_token\":\"" + expired->refresh_token + "\"}"},
      {"no token at all", {}, ""},
      {"bearer wins over a valid body", {bearer("rt-nope")}, "{\"refresh_token\":\"" + tokens_.refresh_token + "\"}"},
  };
  auto client = service().https();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send({.method = "POST", .target = "/users/me/token", .headers = c.headers, .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 401u);
    // A refusal must not carry a cookie, or a client that stores cookies without looking at the
    // status would take one from it.
    EXPECT_TRUE(r->headers_named("Set-Cookie").empty());
  }
}

TEST_F(LocalServiceTest, SessionLifecycleKeepsPendingUntilEndedIsPatched) {
  auto client = service().https();
  auto created = api(client, "POST", "/sessions",
                     R"({"title":"Standup","meeting_id":"desktop-1","meeting_platform":"desktop","creation_reason":"desktop_app"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201u);
  const std::string id = text_of(json_of(*created), "id");

  // The query must not become part of the id: the session has to be found with it attached.
  auto got = api(client, "GET", "/sessions/" + id + "?include_summary_fields=false");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200u);
  const auto session = json_of(*got);
  EXPECT_EQ(text_of(session, "state"), "pending");
  EXPECT_EQ(text_of(session, "meeting_platform"), "desktop");
  EXPECT_EQ(session["opt_out"].as_bool(), false);
  // Nothing has been recorded yet, so the status is null in the JSON, and the program's reader
  // must turn that into an empty optional.
  EXPECT_TRUE(session["processing_status"].is_null());
  auto read = records::GetSessionResp::from_json_text(got->body);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->state, records::SessionState::Pending);
  EXPECT_EQ(read->meeting_platform, records::ApiMeetingPlatform::Desktop);
  EXPECT_FALSE(read->processing_status);

  // A patch changes only the keys it names: a new title must leave the state at pending.
  auto titled = api(client, "PATCH", "/sessions/" + id, R"({"title":"Renamed"})");
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->status, 200u);
  EXPECT_EQ(text_of(json_of(*titled), "state"), "pending");

  auto ended = api(client, "PATCH", "/sessions/" + id, R"({"state":"ended","end_time":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200u);
  // The stored session is read through the control side, to see both patches merged: the title
  // from the first, the state and the end time from the second.
  auto stored = service().session(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(text_of(*stored, "state"), "ended");
  EXPECT_EQ(text_of(*stored, "title"), "Renamed");
  EXPECT_EQ(text_of(*stored, "end_time"), "2026-01-02T03:04:05Z");

  // Not every state text is accepted in a patch: "active" is refused with 400.
  auto bad_state = api(client, "PATCH", "/sessions/" + id, R"({"state":"active"})");
  ASSERT_TRUE(bad_state);
  EXPECT_EQ(bad_state->status, 400u);

  auto deleted = api(client, "DELETE", "/sessions/" + id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204u);
  auto gone = api(client, "GET", "/sessions/" + id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404u);
}

TEST_F(LocalServiceTest, NewSessionIdGoesUnderTheChosenKey) {
  auto client = service().https();
  for (const char* key : {"sessionId", "session_id", "id"}) {
    SCOPED_TRACE(key);
    // The key is switched on the running service and takes effect with the next session created,
    // so one client can go through all three spellings.
    ASSERT_TRUE(service().set_session_id_key(key));
    auto r = api(client, "POST", "/sessions", R"({"title":"t"})");
    ASSERT_TRUE(r);
    const auto answer = json_of(*r);
    EXPECT_TRUE(answer[key].is_string());
    for (const char* other : {"sessionId", "session_id", "id"}) {
      // The string_view makes this a comparison of text; comparing two const char pointers would
      // compare addresses.
      if (std::string_view(other) != key) {
        EXPECT_TRUE(answer[other].is_null()) << other;
      }
    }
  }
}

// The multipart body the program sends: the fields, then the file part.
std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& filename, const std::string& content) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // Each part opens with two dashes and the boundary, and an empty line parts its headers from
    // the value. With boundary "b" and field k=v this gives "--b", the header line, an empty line
    // and "v", each ended by CR LF.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  // The file goes last, so a receiver has read every field before the first file byte. Its content
  // is added as it is, so the caller must pick a boundary whose delimiter does not occur in it.
  // Two more dashes after the boundary close the form.
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return body;
}

// What a presign request granted. The fields are kept as a list of pairs, to be sent back
// unchanged in the upload, and key is a copy of the field of that name. For crash report grants
// the tests fill in only fields and key.
struct Presigned {
  std::string url;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string key;
  std::string recording_id;
};

TEST_F(LocalServiceTest, PresignedUploadStoresExactlyTheBytesSentAndRegistersTheRecording) {
  auto client = service().https();
  auto created = api(client, "POST", "/sessions", R"({"title":"t"})");
  ASSERT_TRUE(created);
  const std::string session_id = text_of(json_of(*created), "id");

  auto presign = api(client, "POST", "/recordings/generate-presigned-post?session_id=" + session_id +
                                         "&recording_filename=merged.m4a");
  ASSERT_TRUE(presign);
  ASSERT_EQ(presign->status, 200u);
  const auto grant = json_of(*presign);
  Presigned p;
  p.url = text_of(grant, "url");
  p.recording_id = text_of(grant, "recording_id");
  // The fields are copied without knowing their names, as a client must return whatever it was
  // given. Each one has to be text.
  for (const auto& [name, value] : *grant["fields"].as_object()) p.fields.emplace_back(name, *value.as_string());
  p.key = text_of(grant["fields"], "key");
  // The url is absolute and points at the service's own HTTPS listener, so the upload below can
  // send just the path on the client it already has.
  EXPECT_EQ(p.url, service().https_base_url() + "/storage/upload");
  auto read = records::PresignPostResp::from_json_text(presign->body);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->fields.at("key"), p.key);
  EXPECT_EQ(read->recording_id, p.recording_id);

  // Every byte value, including CR, LF and bytes that look like a boundary.
  std::string content;
  // 70000 bytes are 273 full rounds of 256 values and 112 bytes more, so each byte value occurs at
  // least 273 times.
  for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>(i % 256));
  // This starts like a delimiter, with CR LF and two dashes, but goes on with "b" where the real
  // boundary has a dash. The parser must keep it as content.
  content += "\r\n--boundary-x\r\n";
  const std::string boundary = "----tolvexboundary1234";
  // The upload carries no access token: the granted fields in the form are what permits it.
  auto upload = client.send({.method = "POST",
                             .target = "/storage/upload",
                             .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                             .body = multipart(boundary, p.fields, "merged.m4a", content)});
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_EQ(upload->status / 100, 2u) << upload->body;
  auto stored = service().stored_object(p.key);
  ASSERT_TRUE(stored);
  // There are two layers: the outer result says whether the control call worked, the inner
  // optional whether an object is stored under the key.
  ASSERT_TRUE(stored->has_value());
  // EXPECT_TRUE on the comparison keeps a failure from printing 70 KB of binary data.
  EXPECT_TRUE(**stored == content);

  // The session has to be ended as well as recorded for processing to finish, and the recording is
  // expected to be completed further down.
  ASSERT_TRUE(api(client, "PATCH", "/sessions/" + session_id, R"({"state":"ended"})"));
  const std::string first_form =
      json::to_string(json::Object{{"session_id", session_id}, {"id", p.recording_id}});
  auto registered = api(client, "POST", "/recordings", first_form);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 201u);
  // A recording id can be registered once; sending the same form again gives 409 and not a second
  // 201.
  auto again = api(client, "POST", "/recordings", first_form);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409u);
  // The longer form names the same recording id, so it is a duplicate too, whatever other keys it
  // carries.
  auto second_form = api(client, "POST", "/recordings",
                         json::to_string(json::Object{{"id", p.recording_id},
                                                      {"file_name", "merged.m4a"},
                                                      {"title", "merged.m4a"},
                                                      {"session_id", session_id}}));
  ASSERT_TRUE(second_form);
  EXPECT_EQ(second_form->status, 409u);

  auto recording = api(client, "GET", "/recordings/" + p.recording_id);
  ASSERT_TRUE(recording);
  ASSERT_EQ(recording->status, 200u);
  EXPECT_EQ(text_of(json_of(*recording), "session_id"), session_id);
  EXPECT_EQ(text_of(json_of(*recording), "processing_status"), "completed");
  auto missing = api(client, "GET", "/recordings/rec-unknown");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
}

TEST_F(LocalServiceTest, StorageRefusesUploadsThatDoNotMatchTheirGrant) {
  auto client = service().https();
  auto presign = api(client, "POST", "/crash-reports/generate-presigned-post");
  ASSERT_TRUE(presign);
  ASSERT_EQ(presign->status, 200u);
  const auto grant = json_of(*presign);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : *grant["fields"].as_object()) fields.emplace_back(name, *value.as_string());
  const std::string key = text_of(grant["fields"], "key");

  // Gives the granted form with one field left out, to test a field that is absent.
  auto without = [&](std::string_view dropped) {
    auto copy = fields;
    std::erase_if(copy, [&](const auto& f) { return f.first == dropped; });
    return copy;
  };
  // Gives the granted form with one value made longer by an "x", so the field is present but no
  // longer what was granted.
  auto altered = [&](std::string_view name) {
    auto copy = fields;
    for (auto& f : copy) {
      if (f.first == name) f.second += "x";
    }
    return copy;
  };
  const std::string boundary = "b0undary";
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  };
  // This form has the key but neither a policy nor a file. As 400 is expected and not 403, the
  // missing file counts before the missing policy.
  std::string no_file = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n" + key +
                        "\r\n--" + boundary + "--\r\n";
  // In the third case the policy is untouched and only the key differs, so the policy must be
  // bound to the key it was issued for.
  const std::vector<Case> cases{
      {"policy missing", multipart(boundary, without("policy"), "a.zip", "z"), 403},
      {"policy altered", multipart(boundary, altered("policy"), "a.zip", "z"), 403},
      {"key not granted", multipart(boundary, altered("key"), "a.zip", "z"), 403},
      {"no file part", no_file, 400},
      {"not multipart", "hello", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send({.method = "POST",
                          .target = "/storage/upload",
                          .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                          .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
  }
  // None of the refused uploads may have left an object under the granted key, not even the ones
  // whose file part was complete.
  auto stored = service().stored_object(key);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

TEST_F(LocalServiceTest, StorageStreamsLargeFormsAndKeepsOnlyTheDigestWhenAsked) {
  auto client = service().https();
  const std::string boundary = "----tolvexboundary-9f";
  // Each upload gets its own grant and so its own key, which keeps the three objects apart. EXPECT
  // is used because ASSERT needs a function that returns nothing.
  auto grant_for = [&]() {
    auto presign = api(client, "POST", "/crash-reports/generate-presigned-post");
    EXPECT_TRUE(presign && presign->status == 200u);
    Presigned p;
    const auto grant = json_of(*presign);
    for (const auto& [name, value] : *grant["fields"].as_object()) p.fields.emplace_back(name, *value.as_string());
    p.key = text_of(grant["fields"], "key");
    return p;
  };
  // An ASSERT that fails in here leaves only the lambda; the test itself goes on.
  auto upload = [&](const Presigned& p, const std::string& content) {
    auto r = client.send({.method = "POST",
                          .target = "/storage/upload",
                          .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                          .body = multipart(boundary, p.fields, "big.m4a", content)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 204u) << r->body;
  };

  // Several read chunks long, with near-boundaries on every chunk edge.
  std::string content;
  // The fixed start value gives the same content in every run. The unsigned arithmetic wraps at 32
  // bits, and the top byte is taken because the low bits of such a generator repeat after a short
  // while.
  std::uint32_t x = 12345;
  while (content.size() < 1'700'000) {
    x = x * 1103515245u + 12345u;
    content.push_back(static_cast<char>(x >> 24));
    // At 262136 bytes, 8 short of 256 KiB, 16 bytes go in: CR LF, two dashes and the first 12
    // characters of the boundary. They lie 8 on each side of the edge, so a parser that reads in
    // chunks must hold back a possible delimiter and then give it back as content.
    if (content.size() % (256 * 1024) == 256 * 1024 - 8) content += "\r\n--" + boundary.substr(0, 12);
  }
  const Presigned kept = grant_for();
  // The log is cleared after the grant was fetched, so the upload is the single entry in it. Its
  // logged body must equal the form built with an empty file.
  ASSERT_TRUE(service().clear_requests());
  upload(kept, content);
  auto stored = service().stored_object(kept.key);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->size(), content.size());
  EXPECT_TRUE(**stored == content);
  auto log = service().requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front().body, multipart(boundary, kept.fields, "big.m4a", ""));  // the file's bytes left out

  const Presigned small = grant_for();
  upload(small, "abc");
  auto digest = service().stored_object_digest(small.key);
  ASSERT_TRUE(digest && digest->has_value());
  EXPECT_EQ((*digest)->size, 3u);
  // This is the well-known SHA-256 value of "abc", so the digest is checked against something the
  // service did not compute.
  EXPECT_EQ((*digest)->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ((*digest)->file_name, "big.m4a");

  // The setting counts from here on; the two uploads before it have kept their bytes.
  ASSERT_TRUE(service().keep_object_digests_only(true));
  const Presigned digested = grant_for();
  upload(digested, content);
  auto kept_digest = service().stored_object_digest(kept.key);
  auto only_digest = service().stored_object_digest(digested.key);
  ASSERT_TRUE(kept_digest && only_digest && kept_digest->has_value() && only_digest->has_value());
  // The same content was uploaded twice, once with its bytes kept and once without, so both ways
  // of storing must lead to one digest.
  EXPECT_EQ((*only_digest)->sha256, (*kept_digest)->sha256);
  EXPECT_EQ((*only_digest)->size, content.size());
  EXPECT_FALSE(service().stored_object(digested.key).has_value());  // 409: no bytes were kept
  std::size_t files = 0;  // object files; the folder also holds the service's state file
  for (const auto& f : std::filesystem::directory_iterator(service().folder() / "data")) {
    if (f.path().filename().string().starts_with("object-")) ++files;
  }
  // The two files belong to the first two uploads; the one kept as a digest must leave none.
  EXPECT_EQ(files, 2u);
}

TEST_F(LocalServiceTest, ScriptedSequenceAnswersInOrderThenFallsBackToTheService) {
  // The first reply is used twice and the second once, its count being left at the default. The
  // fourth request finds the script used up and reaches the service itself, which gives 200.
  ASSERT_TRUE(service().script({.method = "POST",
                                .path = "/users/me/token",
                                .replies = {{.status = 504, .count = 2}, {.status = 503, .body = "busy"}}}));
  auto client = service().https();
  std::vector<unsigned> statuses;
  for (int i = 0; i < 4; ++i) {
    auto r = client.send({.method = "POST", .target = "/users/me/token", .headers = {bearer(tokens_.refresh_token)}});
    ASSERT_TRUE(r) << r.error().message();
    statuses.push_back(r->status);
  }
  EXPECT_THAT(statuses, ElementsAre(504u, 504u, 503u, 200u));
}

TEST_F(LocalServiceTest, ScriptMatchingUsesSegmentsMethodAndOptionalQuery) {
  // A count of 0 keeps a reply from being used up: the 502 script answers two of the cases. The
  // scripts are added from the narrowest to the widest, and where several fit, the one added first
  // answers.
  ASSERT_TRUE(service().script({.method = "GET", .path = "/sessions/*", .query = "view=x",
                                .replies = {{.status = 418, .count = 0}}}));
  ASSERT_TRUE(service().script({.method = "GET", .path = "/sessions/*", .replies = {{.status = 502, .count = 0}}}));
  ASSERT_TRUE(service().script({.method = "", .path = "/sessions/*", .replies = {{.status = 503, .count = 0}}}));
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  const std::vector<Case> cases{
      {"GET", "/sessions/a?view=x", 418},   // the query-specific script comes first
      {"GET", "/sessions/a?view=y", 502},   // a query that differs skips it
      {"GET", "/sessions/a", 502},          // without a query the pattern still matches
      {"DELETE", "/sessions/a", 503},       // any method
      {"GET", "/sessions/a/b", 404},        // "*" is one segment only
  };
  auto client = service().https();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // api() sends a valid token, so the path that fits no script gets the service's own 404 and
    // not a 401.
    auto r = api(client, c.method, c.target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
  }
}

TEST_F(LocalServiceTest, ScriptedHeadersAndBodyAreAnsweredAsGiven) {
  // Two headers of the same name must reach the client as two, in the given order; joining cookies
  // into one line would spoil them.
  ASSERT_TRUE(service().script(
      {.method = "POST",
       .path = "/users/me/token",
       .replies = {{.status = 200,
                    .headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "access_token=scripted; Path=/"}},
                    .body_json = json::Object{{"ok", true}}}}}));
  auto client = service().https();
  // The request has no token, which the service itself would refuse with 401. The scripted 200
  // shows that scripts are looked at first.
  auto r = client.send({.method = "POST", .target = "/users/me/token"});
  ASSERT_TRUE(r);
  EXPECT_THAT(r->headers_named("Set-Cookie"), ElementsAre("a=1", "access_token=scripted; Path=/"));
  EXPECT_EQ(r->body, R"({"ok":true})");
  // The script names no content type, so this one comes with the use of body_json.
  EXPECT_THAT(r->header("Content-Type").value_or(""), HasSubstr("application/json"));
}

TEST_F(LocalServiceTest, ChunkedAnswersArriveInChunksOfTheGivenSize) {
  // Ten bytes in chunks of 3 make 3 + 3 + 3 + 1, so four chunks are counted below. No method is
  // given, and the script still answers a GET.
  ASSERT_TRUE(service().script({.path = "/chunky",
                                .replies = {{.body = "abcdefghij", .chunk_size_bytes = 3,
                                             .chunk_pause = std::chrono::milliseconds(5)}}}));
  auto client = service().https();
  auto r = client.get("/chunky");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->chunk_count, 4u);
  EXPECT_EQ(r->body, "abcdefghij");
  // A chunked answer marks its own end, so it must not carry a length as well.
  EXPECT_FALSE(r->header("Content-Length"));
  // The connection stays usable after a complete chunked answer.
  auto next = client.get("/users/me", {bearer(tokens_.access_token)});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(LocalServiceTest, PassThroughAppliesMisbehaviourToTheRealAnswer) {
  // With pass_through the body and its type come from this asset, and the script only changes how
  // they are sent. Chunks of 300 cut the 1000 bytes into 300 + 300 + 300 + 100.
  ASSERT_TRUE(service().seed_asset("/assets/report.pdf", std::string(1000, 'r'), "application/pdf"));
  ASSERT_TRUE(service().script({.path = "/assets/report.pdf",
                                .replies = {{.chunk_size_bytes = 300, .pass_through = true},
                                            {.close_after_body_bytes = 400, .pass_through = true}}}));
  auto client = service().https();
  auto chunked = client.get("/assets/report.pdf");
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(chunked->status, 200u);
  EXPECT_EQ(chunked->chunk_count, 4u);
  EXPECT_EQ(chunked->body, std::string(1000, 'r'));
  EXPECT_EQ(chunked->header("Content-Type").value_or(""), "application/pdf");

  auto dropped = client.get("/assets/report.pdf");
  EXPECT_FALSE(dropped);  // the body ended 600 bytes short of its Content-Length
  // Both scripted replies are used up, so this is the plain answer. The same client is used after
  // the drop and must connect anew by itself.
  auto whole = client.get("/assets/report.pdf");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->header("Content-Length").value_or(""), "1000");
}

TEST_F(LocalServiceTest, ScriptedConnectionFailuresReachTheClient) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool succeeds;
    std::string body;
  };
  // In the first four the client must notice that the answer is incomplete. Mid-chunk, for
  // example, means one whole chunk of 4 and then 2 of the next 4 bytes. The last case is legal
  // HTTP: without a length or chunks, the end of the connection ends the body.
  const std::vector<Case> cases{
      {"close before answer", {.close_before_answer = true}, false, ""},
      {"close after 4 body bytes", {.body = "0123456789", .close_after_body_bytes = 4}, false, ""},
      {"close mid-chunk", {.body = "0123456789", .chunk_size_bytes = 4, .close_after_body_bytes = 6}, false, ""},
      {"declared length too long", {.body = "0123", .content_length = 10}, false, ""},
      {"no length, body ends at close", {.body = "0123456789", .omit_length = true}, true, "0123456789"},
  };
  // Both transports are tried, as a connection that breaks off is reported differently under TLS
  // than on a plain socket.
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Old scripts are cleared, so that a case can be answered by its own script only. The client
      // is new each time too, because the case before may have broken its connection.
      ASSERT_TRUE(service().clear_scripts());
      ASSERT_TRUE(service().script({.path = "/flaky", .replies = {c.reply}}));
      auto client = tls ? service().https() : service().http();
      auto r = client.get("/flaky");
      // An unexpected success prints the body it got, an unexpected failure its error.
      ASSERT_EQ(r.has_value(), c.succeeds) << (r ? r->body : r.error().message());
      if (r) {
        EXPECT_EQ(r->body, c.body);
      }
    }
  }
}

TEST_F(LocalServiceTest, NoAnswerHoldsTheRequestUntilTheClientGivesUp) {
  ASSERT_TRUE(service().script({.path = "/silent", .replies = {{.no_answer = true}}}));
  auto client = service().https();
  // The limit of 200 ms is the client's own; the service would leave the request open.
  auto silent = client.send({.method = "GET", .target = "/silent"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(silent);
  // The error must name the reading step: the connection was made and the request sent, and only
  // the answer did not come.
  EXPECT_THAT(silent.error().message(), HasSubstr("read answer"));
  // The service itself is still answering.
  auto after = service().https().get("/users/me", {bearer(tokens_.access_token)});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
}

TEST_F(LocalServiceTest, DelayedAnswerDoesNotHoldUpOtherConnections) {
  ASSERT_TRUE(service().script({.path = "/slow", .replies = {{.body = "slow", .delay = std::chrono::milliseconds(500)}}}));
  std::atomic<bool> slow_done{false};
  std::atomic<bool> fast_done_first{false};
  std::atomic<bool> fast_done{false};
  // As soon as the slow answer is in, the thread notes whether the fast one was already there. A
  // service that took one request at a time would finish the slow one first, and the note would be
  // false.
  std::thread slow([&] {
    auto client = service().https();
    auto r = client.get("/slow");
    EXPECT_TRUE(r && r->body == "slow");
    fast_done_first = fast_done.load();
    slow_done = true;
  });
  // Wait until the service has logged the slow request, then ask another
  // question on a second connection: it is answered while the first waits.
  auto fast_client = service().https();
  // Seeing the request in the log proves that the service has taken it up, so the fast request
  // really overlaps the wait of 500 ms. Without this the fast one might simply be sent first.
  eventually(
      [&] {
        auto log = service().requests();
        return log && !log->empty();
      },
      std::chrono::milliseconds(800), std::chrono::milliseconds(2));
  auto fast = fast_client.get("/users/me", {bearer(tokens_.access_token)});
  // This is set as soon as the fast answer is back and before the join, or the thread could not
  // see it in time.
  fast_done = true;
  // The join comes before the ASSERT below: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole process.
  slow.join();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200u);
  EXPECT_TRUE(fast_done_first);
}

TEST_F(LocalServiceTest, RequestLogHoldsRawTargetsHeadersAndBodiesButNoControlCalls) {
  auto client = service().https();
  // The target holds both ways of writing a space, %20 and a plus sign. The log must keep them as
  // sent, while the upload key further down uses the decoded values "s 1" and "a b.m4a".
  const std::string target = "/recordings/generate-presigned-post?session_id=s%201&recording_filename=a+b.m4a";
  auto r = client.send({.method = "POST",
                        .target = target,
                        .headers = {bearer(tokens_.access_token), {"X-Tolvex-App-Info", "@app/desktop:v1.30.2"}},
                        .body = "payload\x01\xff"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  ASSERT_TRUE(service().mint_tokens());  // a control call: not logged

  auto log = service().requests();
  ASSERT_TRUE(log) << log.error().message();
  // Only the presign request counts; the minting before it must not appear.
  ASSERT_EQ(log->size(), 1u);
  const auto& entry = (*log)[0];
  EXPECT_EQ(entry.listener, "https");
  EXPECT_EQ(entry.method, "POST");
  EXPECT_EQ(entry.target, target);
  EXPECT_EQ(entry.path(), "/recordings/generate-presigned-post");
  // The name is asked for in lower case although it was sent with capitals, as header names do not
  // depend on case.
  EXPECT_EQ(entry.header("x-tolvex-app-info").value_or(""), "@app/desktop:v1.30.2");
  EXPECT_EQ(entry.header("Authorization").value_or(""), "Bearer " + tokens_.access_token);
  EXPECT_EQ(entry.body, std::string("payload\x01\xff"));

  // The upload key is made of the decoded query values.
  const auto grant = json_of(*r);
  EXPECT_THAT(text_of(grant["fields"], "key"), HasSubstr("recordings/s 1/"));
  EXPECT_THAT(text_of(grant["fields"], "key"), HasSubstr("/a b.m4a"));

  ASSERT_TRUE(service().reset());
  auto cleared = service().requests();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
}

TEST_F(LocalServiceTest, ResetForgetsTokensSessionsAndScripts) {
  auto client = service().https();
  auto created = api(client, "POST", "/sessions", "{}");
  ASSERT_TRUE(created);
  const std::string id = text_of(json_of(*created), "id");
  // With a count of 0 this script would answer 500 for good. The 401 after the reset therefore
  // shows two things at once: the script is gone and so is the old token.
  ASSERT_TRUE(service().script({.path = "/users/me", .replies = {{.status = 500, .count = 0}}}));
  ASSERT_TRUE(service().reset());
  auto old_token = client.get("/users/me", {bearer(tokens_.access_token)});
  ASSERT_TRUE(old_token);
  EXPECT_EQ(old_token->status, 401u);
  auto fresh = service().mint_tokens();
  ASSERT_TRUE(fresh);
  auto me = client.get("/users/me", {bearer(fresh->access_token)});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200u);
  // The session is asked for through the control side, where an id that was forgotten gives an
  // error.
  EXPECT_FALSE(service().session(id));
}


// A service started again on the same data folder still knows the users, the
// tokens and the sessions of the run before, so a program signed in against it
// stays signed in; a reset clears them for the next start too.
TEST(LocalServiceRestart, KeepsUsersTokensAndSessionsInItsDataFolderUntilAReset) {
  // The folder is declared before any service, so it is destroyed last and outlives all three
  // runs.
  TempDir data;
  // A new client is made for each call from the service passed in, as a client of an earlier run
  // would point at a service that has ended.
  auto bearer_get = [](LocalService& service, const std::string& token, std::string target) {
    auto client = service.https();
    return client.send({.method = "GET", .target = std::move(target), .headers = {bearer(token)}});
  };
  // The tokens and the id live outside the blocks, because they are carried from one run to the
  // next. The end of a block destroys its service before the next one opens the same folder.
  TokenPair tokens;
  std::string session_id;
  {
    auto first = LocalService::start({.data_dir = data.path()});
    ASSERT_TRUE(first) << first.error().message();
    auto& service = **first;
    // The user has an address of its own, so that finding it after the restart shows this user was
    // kept and not a default one.
    ASSERT_TRUE(service.seed_user(json::Object{{"id", "2002"}, {"email", "kept@example.com"}}));
    auto minted = service.mint_tokens("2002");
    ASSERT_TRUE(minted) << minted.error().message();
    tokens = *minted;
    auto client = service.https();
    auto created = client.send({.method = "POST",
                                .target = "/sessions",
                                .headers = {bearer(tokens.access_token), {"Content-Type", "application/json"}},
                                .body = R"({"title":"Kept","meeting_id":null,"meeting_platform":null,"creation_reason":"manual"})"});
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().message());
    auto body = json::parse(created->body);
    ASSERT_TRUE(body && (*body)["id"].as_string());
    session_id = *(*body)["id"].as_string();
  }
  {
    auto again = LocalService::start({.data_dir = data.path()});
    ASSERT_TRUE(again) << again.error().message();
    auto me = bearer_get(**again, tokens.access_token, "/users/me");
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(me->status, 200) << me->body;
    EXPECT_THAT(me->body, HasSubstr("kept@example.com"));
    auto session = bearer_get(**again, tokens.access_token, "/sessions/" + session_id);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->status, 200) << session->body;
    EXPECT_THAT(session->body, HasSubstr("\"Kept\""));
    // The refresh token must survive the restart as well, since a program whose access token has
    // expired stays signed in only through it.
    auto refreshed = (**again).https().send({.method = "POST", .target = "/users/me/token",
                                              .headers = {bearer(tokens.refresh_token)}});
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_EQ(refreshed->status, 200);
    // The reset is the last act of the second run, so the next start can only know of it through
    // the data folder.
    ASSERT_TRUE((**again).reset());
  }
  auto after_reset = LocalService::start({.data_dir = data.path()});
  ASSERT_TRUE(after_reset) << after_reset.error().message();
  auto me = bearer_get(**after_reset, tokens.access_token, "/users/me");
  ASSERT_TRUE(me) << me.error().message();
  // If the reset had cleared only the running service, the old token would come back from the
  // folder and give 200 here.
  EXPECT_EQ(me->status, 401);
}

}  // namespace
}  // namespace tolvex::testing
