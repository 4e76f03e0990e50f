// The report asset saver: the text asset, downloads from the recordings host
// with their progress, refusals, a broken download, redirects, the file the
// user did not pick, and the forced-update blocker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "uploads/report_assets.h"

namespace tolvex::uploads {
// googletest finds this printer through the namespace of its argument, so it has to stand beside
// ReportAssetError and not in the test namespace. Failed comparisons then show the error as JSON.
inline void PrintTo(const ReportAssetError& e, std::ostream* os) {
  *os << json::to_string(e.to_value());
}
}  // namespace tolvex::uploads

namespace tolvex::uploads::testing {
namespace {

using tolvex::testing::Script;
using tolvex::testing::ScriptedReply;
using Kind = ReportAssetError::Kind;

// Answers the save dialog from a list and notes the blocker's holds while it is open.
class ScriptedDialogs final : public platform::Dialogs {
 public:
  explicit ScriptedDialogs(std::shared_ptr<core::ForcedUpdateBlocker> blocker) : blocker_(std::move(blocker)) {}
  Result<std::optional<std::vector<fs::path>>> open(const platform::OpenDialogOptions&) override {
    return std::optional<std::vector<fs::path>>();
  }
  // Takes the answers in order, one for each dialog. The holds are read here because by the time
  // the save returns the hold has been given back.
  Result<std::optional<fs::path>> save(const platform::SaveDialogOptions& options) override {
    std::lock_guard lock(mutex);
    requests.push_back(options);
    holds_while_open.push_back(blocker_->holds());
    // With no answer left the dialog acts as cancelled, the same as an explicit empty answer.
    if (answers.empty()) return std::optional<fs::path>();
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  Result<std::string> message(const platform::MessageDialogOptions&) override { return std::string("Ok"); }

  std::mutex mutex;  // guards the members below
  std::vector<std::optional<fs::path>> answers;
  std::vector<platform::SaveDialogOptions> requests;
  std::vector<std::uint64_t> holds_while_open;

 private:
  std::shared_ptr<core::ForcedUpdateBlocker> blocker_;
};

// Fixture for the saver, run against the local test service with a scripted dialog. Each test
// creates the output folder itself, since the member below only names it.
class ReportAssetsTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    // The scheme is optional but must be https when present, and any port fits. A plain http
    // address therefore fails the host check, while one with no scheme at all passes it and fails
    // only when the request is built.
    auto pattern = core::HostPattern::compile(R"(^(https://)?(prod-[a-z]+-)?127\.0\.0\.1(:[0-9]+)?(/.*)?$)");
    ASSERT_TRUE(pattern);
    saver = std::make_unique<ReportAssetSaver>(ReportAssetSaver::Neighbours{
        .dialogs = dialogs, .events = stage->app.events(), .runtime = stage->harness.runtime(),
        .blocker = blocker, .recordings_host = *pattern});
    progress = std::make_unique<core::testing::EventRecorder>(stage->app.events(), std::string(kReportAssetProgressEvent));
  }
  // The recorder and the saver were built from the stage's events and runtime, so they go before
  // the base class cleans up.
  void TearDown() override {
    progress.reset();
    saver.reset();
    UploadFixture::TearDown();
  }

  // Queues the user's answer, runs one save to its end and checks that the blocker has no hold
  // left. As every save in these tests goes through here, that check covers success, refusal and
  // cancelling alike.
  ReportAssetSaver::Saved save(std::string url, std::optional<fs::path> picked, std::string name = "Report") {
    {
      // The inner block releases the lock before the save starts. The dialog takes the same mutex,
      // which isn't recursive, so holding it across the run would hang.
      std::lock_guard lock(dialogs->mutex);
      dialogs->answers.push_back(std::move(picked));
    }
    auto saved = stage->run(saver->save(std::move(url), std::move(name)));
    EXPECT_EQ(blocker->holds(), 0u);
    return saved;
  }
  std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Has to come before the dialogs, whose initializer shares it.
  std::shared_ptr<core::ForcedUpdateBlocker> blocker = std::make_shared<core::ForcedUpdateBlocker>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>(blocker);
  std::unique_ptr<ReportAssetSaver> saver;
  std::unique_ptr<core::testing::EventRecorder> progress;
  fs::path out_dir = dir.path() / "out";
};

TEST_F(ReportAssetsTest, TheTextAssetIsDecodedIntoATextFile) {
  fs::create_directories(out_dir);
  auto saved = save("data:text/plain,Hello%20World%0A", out_dir / "Notes", "Standup notes");
  ASSERT_TRUE(saved) << saved.error().message;
  // The picked name had no extension and gets ".txt". Further down ".webm" is replaced by ".txt",
  // and a name that already ends so is kept.
  EXPECT_EQ(*saved, (out_dir / "Notes.txt").string());
  EXPECT_EQ(read_file(out_dir / "Notes.txt"), "Hello World\n");
  // A text asset reports a single step, 1 of 1, and not its size, which is 12 bytes here.
  EXPECT_EQ(progress->drain(), (std::vector<std::string>{R"({"downloaded_bytes":1,"total_bytes":1})"}));
  ASSERT_EQ(dialogs->requests.size(), 1u);
  // The dialog is offered the asset's name, without extension or folder. The hold of 1 below shows
  // that the blocker is engaged before the user has answered.
  EXPECT_EQ(dialogs->requests[0], (platform::SaveDialogOptions{.default_path = fs::path("Standup notes")}));
  EXPECT_EQ(dialogs->holds_while_open, (std::vector<std::uint64_t>{1}));

  // Empty text is still a result: the file is created with no content, and the one progress event
  // is sent.
  auto empty = save("data:text/plain,", out_dir / "empty.webm");
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_file(out_dir / "empty.txt"), "");
  EXPECT_EQ(progress->drain().size(), 1u);
  // "%25" decodes to a percent sign, the plus stays a plus and isn't read as a space, and "%zz" is
  // kept as it stands because it isn't hexadecimal.
  auto kept = save("data:text/plain,50%25+%zz", out_dir / "odd.txt");
  ASSERT_TRUE(kept);
  EXPECT_EQ(read_file(out_dir / "odd.txt"), "50%+%zz");

  // Decoded bytes must be UTF-8, and the index counts decoded bytes. In "ok%E2%82" a three-byte
  // sequence starts at index 2 and ends one byte short, so it is incomplete. In "%E2%28%A1" the
  // second byte can't continue the first, so only that first byte is invalid.
  for (const auto& [url, message] : std::vector<std::pair<std::string, std::string>>{
           {"data:text/plain,%FF", "invalid utf-8 sequence of 1 bytes from index 0"},
           {"data:text/plain,ok%E2%82", "incomplete utf-8 byte sequence from index 2"},
           {"data:text/plain,%E2%28%A1", "invalid utf-8 sequence of 1 bytes from index 0"}}) {
    auto refused = save(url, out_dir / "bad");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ReportAssetError{Kind::SaveFile, message}));
  }
  EXPECT_FALSE(fs::exists(out_dir / "bad.txt"));
  EXPECT_EQ(files_in(out_dir), (std::vector<std::string>{"Notes.txt", "empty.txt", "odd.txt"}));
}

TEST_F(ReportAssetsTest, ADownloadEndsWithItsLastEventAtTheTotal) {
  std::string video(1'000'000, '\0');
  // The pattern repeats every 253 bytes, which doesn't divide usual block sizes: a lost block of
  // 4096 bytes would shift it by 48 and show up in the comparison.
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i % 253);
  ASSERT_TRUE(service().seed_asset("/rec/video.mp4", video, "video/mp4"));
  fs::create_directories(out_dir);
  auto saved = save(service().https_base_url() + "/rec/video.mp4", out_dir / "clip.webm");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, (out_dir / "clip.mp4").string());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of a million bytes.
  EXPECT_TRUE(read_file(out_dir / "clip.mp4") == video);
  auto events = progress->drain();
  ASSERT_FALSE(events.empty());
  // Only the last event is fixed. How many come before it depends on how the body arrives.
  EXPECT_EQ(events.back(), R"({"downloaded_bytes":1000000,"total_bytes":1000000})");
  EXPECT_EQ(files_in(out_dir), (std::vector<std::string>{"clip.mp4"}));  // no hidden file left
}

TEST_F(ReportAssetsTest, AFileTheUserPickedIsReplacedAndOneTheyDidNotPickNever) {
  ASSERT_TRUE(service().seed_asset("/rec/video.mp4", "new video", "video/mp4"));
  fs::create_directories(out_dir);
  write_file(out_dir / "clip.mp4", "older video");
  const std::string url = service().https_base_url() + "/rec/video.mp4";
  // The user picked "clip.webm", but the file becomes an ".mp4". They were never asked about the
  // existing "clip.mp4", so the download goes to a numbered name beside it.
  auto renamed = save(url, out_dir / "clip.webm");
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(*renamed, (out_dir / "clip (2).mp4").string());
  EXPECT_EQ(read_file(out_dir / "clip.mp4"), "older video");
  // This time the dialog returned exactly the final name, so the user has chosen that file and it
  // is replaced.
  auto replaced = save(url, out_dir / "clip.mp4");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, (out_dir / "clip.mp4").string());
  EXPECT_EQ(read_file(out_dir / "clip.mp4"), "new video");
}

TEST_F(ReportAssetsTest, RefusalsAndBrokenDownloadsLeaveNothingBehind) {
  ASSERT_TRUE(service().seed_asset("/rec/video.mp4", std::string(200'000, 'v'), "video/mp4"));
  fs::create_directories(out_dir);
  const std::string base = service().https_base_url();
  // The same asset over plain http, which the host pattern rejects. It serves both as a direct
  // address and as the target of the redirect that must not be followed.
  const std::string plain = "http://127.0.0.1:" + std::to_string(service().http_port()) + "/rec/video.mp4";
  const std::string bare = "127.0.0.1:" + std::to_string(service().https_port()) + "/rec/video.mp4";
  ASSERT_TRUE(service().script({.method = "GET", .path = "/rec/missing.mp4", .replies = {{.status = 404}}}));
  // The body is cut off after 40,000 of 100,000 bytes, so part of the file has been received when
  // the download fails.
  ASSERT_TRUE(service().script({.method = "GET", .path = "/rec/broken.mp4",
                                .replies = {{.status = 200, .body = std::string(100'000, 'b'),
                                             .close_after_body_bytes = 40'000}}}));
  ASSERT_TRUE(service().script({.method = "GET", .path = "/rec/away.mp4",
                                .replies = {{.status = 302, .headers = {{"Location", plain}}}}}));
  ASSERT_TRUE(service().script({.method = "GET", .path = "/rec/moved.mp4",
                                .replies = {{.status = 301, .headers = {{"Location", "/rec/video.mp4"}}}}}));
  struct Case {
    std::string url;
    ReportAssetError error;
    // A drop mid-body may reach the client before the answer's head does
    // (on a loaded machine): then the send itself fails.
    std::optional<std::string> or_message = std::nullopt;
  };
  // An InvalidUrl error repeats the address it was given, while a Download error describes the
  // step that failed. The text form is accepted only as "data:text/plain," with nothing between
  // type and comma, so the one with a charset is refused. The redirect case names the address
  // first asked for, not its target.
  const std::vector<Case> cases{
      {base + "/rec/missing.mp4",
       {Kind::Download, "HTTP status client error (404 Not Found) for url (" + base + "/rec/missing.mp4)"}},
      {plain, {Kind::InvalidUrl, plain}},
      {"https://elsewhere.example.test/rec/video.mp4", {Kind::InvalidUrl, "https://elsewhere.example.test/rec/video.mp4"}},
      {"data:text/plain;charset=utf-8,x", {Kind::InvalidUrl, "data:text/plain;charset=utf-8,x"}},
      {bare, {Kind::Download, "builder error for url (" + bare + ")"}},
      {base + "/rec/broken.mp4", {Kind::Download, "request or response body error for url (" + base + "/rec/broken.mp4)"},
       "error sending request for url (" + base + "/rec/broken.mp4)"},
      {base + "/rec/away.mp4", {Kind::Download, "error following redirect for url (" + base + "/rec/away.mp4)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto refused = save(c.url, out_dir / "clip");
    ASSERT_FALSE(refused);
    // When the alternative message came, only the kind is left to compare; otherwise the whole
    // error must match.
    if (c.or_message && refused.error().message == *c.or_message) {
      EXPECT_EQ(refused.error().kind, c.error.kind);
    } else {
      EXPECT_EQ(refused.error(), c.error);
    }
    // Listing the folder shows hidden files too, so this also catches a partial download left
    // under a temporary name.
    EXPECT_TRUE(files_in(out_dir).empty()) << ::testing::PrintToString(files_in(out_dir));
  }
  EXPECT_EQ(json::to_string(ReportAssetError{Kind::Download, "x"}.to_value()), R"({"Download":"x"})");

  // A redirect within the recordings host is followed.
  auto moved = save(base + "/rec/moved.mp4", out_dir / "clip");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read_file(out_dir / "clip.mp4"), std::string(200'000, 'v'));

  // Cancelling the dialog: nothing is written, no event, the hold is back.
  (void)progress->drain();
  // The empty answer stands for a cancelled dialog. Its error is a bare string, while the kinds
  // with a message are an object with the kind as key, so a reader has to handle both forms.
  auto cancelled = save(base + "/rec/video.mp4", std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(json::to_string(cancelled.error().to_value()), R"("Cancelled")");
  EXPECT_TRUE(progress->drain().empty());
  // A relative path from the dialog is refused with its own kind of error and isn't resolved
  // against the current folder.
  auto relative = save(base + "/rec/video.mp4", fs::path("relative/clip"));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), (ReportAssetError{Kind::InvalidFilePath, "URL is not a valid path"}));
}

}  // namespace
}  // namespace tolvex::uploads::testing
