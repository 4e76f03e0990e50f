// The item upload's requests against the local service: the presigned post,
// the recording's registration with its fallback and conflicts, and the
// streamed storage upload with its chunks and progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace tolvex::uploads::testing {
namespace {

using tolvex::testing::Script;
using tolvex::testing::ScriptedReply;

// Sends the presign, registration and storage upload requests through the client's coroutines to
// the local service, then compares the logged requests and returned errors with exact text. The
// fixture's presign step supplies the url and fields that its upload step sends, and that step
// hands back the progress values it saw. The form builder here spells out the expected multipart
// body, which serves both for comparing and for working out how many bytes the form adds around
// the file.
std::string form(const std::string& boundary, const std::map<std::string, std::string>& fields,
                 const std::string& file_name, const std::string& content) {
  std::string body;
  // The fields come first and in the map's key order; a sender with another order would fail the
  // byte comparison although its form stayed valid.
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return body;
}

class RequestsTest : public UploadFixture {
 protected:
  // A failed presign marks the test failed but still returns an empty answer, because a gtest
  // ASSERT cannot leave a function that returns a value.
  records::PresignPostResp presign(const std::string& session, const std::string& name = "01ABC.m4a") {
    auto answer = stage->run(generate_presigned_post(*stage->api, session, name));
    EXPECT_TRUE(answer) << answer.error().message();
    return answer.value_or(records::PresignPostResp{});
  }

  // Uploads `content` and answers the progress values in order.
  std::vector<int> upload(const records::PresignPostResp& p, StorageContent content,
                          std::expected<void, StorageUploadError>* outcome = nullptr) {
    // The callback owns shares of the list and its lock, so a copy of it that outlives this call
    // still writes to live memory.
    auto values = std::make_shared<std::vector<int>>();
    auto mutex = std::make_shared<std::mutex>();
    UploadProgress progress = [values, mutex](std::uint8_t v) {
      std::lock_guard lock(*mutex);
      values->push_back(v);
    };
    auto done = stage->run(upload_to_storage(p.url, p.fields, "01ABC.m4a", std::move(content), progress));
    // A caller that passes an outcome judges it itself; without one, a failed upload fails the
    // test here.
    if (outcome != nullptr) {
      *outcome = done;
    } else {
      EXPECT_TRUE(done) << done.error().message;
    }
    std::lock_guard lock(*mutex);
    return *values;
  }
};

TEST_F(RequestsTest, APresignRefusalNamesTheStatusTheWholeUrlAndTheBody) {
  ASSERT_TRUE(service().script({.method = "POST", .path = "/recordings/generate-presigned-post",
                                .replies = {{.status = 403, .body = "denied"}}}));
  auto answer = stage->run(generate_presigned_post(*stage->api, "s 1", "01ABC.m4a"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "presign failed: status=403 Forbidden url=" + service().https_base_url() +
                                          "/recordings/generate-presigned-post?session_id=s+1&recording_filename=01ABC.m4a"
                                          " body=denied");
  auto sent = logged("/recordings/generate-presigned-post", "POST");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + tokens_.access_token);
  EXPECT_EQ(sent[0].header("x-tolvex-app-info"), "@app/desktop:v1.30.2");
  EXPECT_TRUE(sent[0].body.empty());
}

TEST_F(RequestsTest, TheRegistrationFallsBackAndVerifiesConflicts) {
  const std::string session = new_session();
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::optional<std::string> recording_id;
    std::size_t posts;
    std::optional<std::string> error;
  };
  // The first form answered 409 counts as registered after one post, while 422 leads to a second
  // post with the longer form. A 409 there is checked by looking the recording up, so two failed
  // lookups turn it into an error.
  const std::vector<Case> cases{
      {"first form registers", {}, "01FIRST", 1, std::nullopt},
      {"first form conflict is success",
       {{.method = "POST", .path = "/recordings", .replies = {{.status = 409}}}}, "01CONFLICT", 1, std::nullopt},
      {"refused first form: the second is posted",
       {{.method = "POST", .path = "/recordings", .replies = {{.status = 422}}}}, "01SECOND", 2, std::nullopt},
      {"second form conflict and two failed lookups",
       {{.method = "POST", .path = "/recordings", .replies = {{.status = 422}, {.status = 409}}},
        {.method = "GET", .path = "/recordings/*", .replies = {{.status = 500, .count = 2}}}},
       "01LOOKUP", 2,
       "create_recording 409 conflict but verification failed: get recording failed: status=500 Internal Server "
       "Error url=" + service().https_base_url() + "/recordings/01LOOKUP"},
      {"legacy flow conflict", {{.method = "POST", .path = "/recordings", .replies = {{.status = 409}}}}, std::nullopt, 1,
       std::nullopt},
      {"second form refused",
       {{.method = "POST", .path = "/recordings", .replies = {{.status = 422}, {.status = 500, .body = "down"}}}},
       "01FAILS", 2, "create recording failed: status=500 Internal Server Error body=down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies left unused by one row would otherwise answer the next row's posts.
    ASSERT_TRUE(service().clear_scripts());
    for (const auto& s : c.scripts) ASSERT_TRUE(service().script(s));
    ASSERT_TRUE(service().clear_requests());
    // No end time is given, and neither expected body has an end_time key: an absent value is left
    // out, not sent as null.
    RecordingRegistration r{.session_id = session,
                            .recording_id = c.recording_id,
                            .file_name = "01X.m4a",
                            .start_time = "2024-05-01T09:30:00.250000+00:00",
                            .end_time = std::nullopt,
                            .calendar_event_id = "cal-1"};
    auto done = stage->run(create_recording(*stage->api, r));
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error().message();
    }
    auto posts = logged("/recordings", "POST");
    ASSERT_EQ(posts.size(), c.posts);
    if (c.recording_id) {
      EXPECT_EQ(posts[0].body, R"({"session_id":")" + session + R"(","id":")" + *c.recording_id +
                                   R"(","start_time":"2024-05-01T09:30:00.250000+00:00"})");
    }
    if (c.posts == 2) {
      EXPECT_EQ(posts[1].body, R"({"id":")" + *c.recording_id + R"(","file_name":"01X.m4a","title":"01X.m4a",)"
                               R"("start_time":"2024-05-01T09:30:00.250000+00:00","calendar_event_id":"cal-1",)"
                               R"("session_id":")" + session + R"("})");
    }
  }
  // The count runs over the whole table: the conflict in the row without an id logs this line, the
  // conflicts in rows with an id do not.
  EXPECT_EQ(logs.count("create_recording 409 conflict on legacy flow (no id), assuming success."), 1u);
}

TEST_F(RequestsTest, TheStorageUploadIsOneFormInChunksOfOnePercentWithOneProgressCallEach) {
  const std::string session = new_session();
  // As long as a real boundary: 18 characters of prefix and 36 of UUID make 54. The length alone
  // matters, since this one is used to measure the form.
  const std::string boundary_like(54, 'b');
  struct Case {
    std::uint64_t body;
    std::vector<int> progress;
  };
  std::vector<int> evens;
  for (int v = 2; v <= 100; v += 2) evens.push_back(v);
  std::vector<int> all;
  for (int v = 1; v <= 100; ++v) all.push_back(v);
  // At 5,000 bytes one percent is 50, yet the expected steps of 2 mean chunks of 100 bytes; at
  // 1,000,000 bytes one percent is 10,000 and 100 calls result. The 4,000-byte row has no expected
  // values, so its progress is left unchecked while the rest is still compared.
  for (const auto& c : std::vector<Case>{{5'000, evens}, {1'000'000, all}, {4'000, {}}}) {
    SCOPED_TRACE(c.body);
    const auto p = presign(session);
    const std::size_t overhead = form(boundary_like, p.fields, "01ABC.m4a", "").size();
    // The file is sized so that form and file together come to the row's byte count. The
    // comparison keeps the unsigned subtraction from wrapping when the form alone is larger.
    const std::uint64_t size = c.body > overhead ? c.body - overhead : 0;
    std::string content(size, '\0');
    // The pattern repeats after 251 bytes, which divides neither 100 nor 10,000, so neighbouring
    // chunks differ and swapping them would change the stored bytes.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(service().clear_requests());
    const auto values = upload(p, StorageContent::bytes(content));
    if (!c.progress.empty()) {
      EXPECT_EQ(values, c.progress);
    }
    auto stored = service().stored_object(p.fields.at("key"));
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_TRUE(**stored == content);
    // The exact form: the fields first, the file part's header, then the file.
    auto sent = logged("/storage/upload", "POST");
    ASSERT_EQ(sent.size(), 1u);
    const auto type = sent[0].header("content-type").value_or("");
    ASSERT_THAT(type, ::testing::StartsWith("multipart/form-data; boundary=----tolvexboundary"));
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(boundary.size(), 54u);
    // Skips the 18-character prefix, so what is parsed is the UUID alone.
    EXPECT_TRUE(records::Uuid::parse(boundary.substr(18)).has_value()) << boundary;
    EXPECT_EQ(sent[0].header("content-length"), std::to_string(c.body));
    // The service's log keeps the form without the file's bytes, so the expected body is built
    // with empty content; the bytes themselves were compared through the stored object.
    EXPECT_EQ(sent[0].body, form(boundary, p.fields, "01ABC.m4a", ""));
    // The presigned fields authorize this request, and the api's bearer token and app header must
    // not travel to storage.
    EXPECT_FALSE(sent[0].header("authorization").has_value());
    EXPECT_FALSE(sent[0].header("x-tolvex-app-info").has_value());
  }
}

TEST_F(RequestsTest, ASmallBodyGetsFewerLargerStepsAndAFileIsStreamedFromDisk) {
  const std::string session = new_session();
  auto p = presign(session);
  // A body of 250 bytes (the smallest form, without fields, is over 200):
  // chunks of 100, 100 and 50 bytes.
  p.fields.clear();
  ASSERT_TRUE(service().script({.method = "POST", .path = "/storage/upload", .replies = {{.status = 204}}}));
  const std::size_t overhead = form(std::string(54, 'b'), p.fields, "01ABC.m4a", "").size();
  ASSERT_LT(overhead, 250u);
  const auto values = upload(p, StorageContent::bytes(std::string(250 - overhead, 'x')));
  // 100 of 250 bytes is 40 %, 200 is 80 %, and the last 50 bytes complete it.
  EXPECT_EQ(values, (std::vector<int>{40, 80, 100}));

  const auto q = presign(session);
  const fs::path file = dir.path() / "big.m4a";
  std::string content(3'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  write_file(file, content);
  auto opened = StorageContent::file(file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->size(), content.size());
  const auto streamed = upload(q, std::move(*opened));
  // About 100 chunks: the last one holds what 1 % does not divide.
  EXPECT_GE(streamed.size(), 100u);
  // If the form adds 950 bytes, one percent of 3,000,950 rounds down to 30,009; a hundred such
  // chunks leave 50 bytes for a 101st.
  EXPECT_LE(streamed.size(), 101u);
  EXPECT_EQ(streamed.back(), 100);
  auto stored = service().stored_object(q.fields.at("key"));
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_TRUE(**stored == content);
}

TEST_F(RequestsTest, AFileThatFailsWhileItIsSentIsAReadFailure) {
  const auto p = presign(new_session());
  const fs::path file = dir.path() / "shrinks.m4a";
  write_file(file, std::string(2'000'000, 'a'));
  auto opened = StorageContent::file(file);
  ASSERT_TRUE(opened);
  fs::resize_file(file, 1000);  // cut short after the size was taken
  std::expected<void, StorageUploadError> outcome;
  (void)upload(p, std::move(*opened), &outcome);
  ASSERT_FALSE(outcome);
  // The size taken at opening, 2,000,000, less the 1,000 bytes still there gives the 1,999,000
  // missing ones.
  const std::string read = "failed to read file " + file.string() + ": the file ended 1999000 bytes early";
  // The read failure is kept apart from the message, so a caller can tell a bad file from a
  // network fault.
  EXPECT_EQ(outcome.error().read_failure, std::optional<std::string>(read));
  EXPECT_THAT(outcome.error().message,
              ::testing::StartsWith("s3 upload (post) failed: timeout=false request=false status=false body=true "
                                    "source=Some(\"" + read + "\") err="));
  EXPECT_FALSE(service().stored_object(p.fields.at("key")).value_or(std::nullopt).has_value());
  auto missing = StorageContent::file(dir.path() / "none.m4a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read file " + (dir.path() / "none.m4a").string() + ": No such file or directory (os error 2)");
}

TEST_F(RequestsTest, RefusalsOfStorageAndNamesThatWouldBreakTheForm) {
  const auto p = presign(new_session());
  ASSERT_TRUE(service().script({.method = "POST", .path = "/storage/upload",
                                .replies = {{.status = 400, .body = "<Error><Code>EntityTooSmall</Code></Error>"}}}));
  std::expected<void, StorageUploadError> outcome;
  (void)upload(p, StorageContent::bytes("tiny"), &outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "s3 upload failed: status=400 Bad Request body=<Error><Code>EntityTooSmall</Code></Error>");
  EXPECT_FALSE(outcome.error().read_failure);

  ASSERT_TRUE(service().clear_requests());
  // A quote would end the quoted name early, and a line break would start a new header: the second
  // row would add a line X: 1 to the part.
  for (const auto& [field, file_name] : std::vector<std::pair<std::string, std::string>>{
           {"ke\"y", "ok.m4a"}, {"key\r\nX: 1", "ok.m4a"}, {"key", "a\".m4a"}, {"key", "a\n.m4a"}}) {
    auto done = stage->run(upload_to_storage(p.url, {{field, "v"}}, file_name, StorageContent::bytes("x"), nullptr));
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message, ::testing::StartsWith("s3 upload refused: the "));
  }
  // The names are checked before sending, so not one of the four attempts reached the service.
  EXPECT_TRUE(logged("/storage/upload").empty());
}

}  // namespace
}  // namespace tolvex::uploads::testing
