/*
 * Exercises named key-value stores, each kept in memory and written as one JSON object to a file
 * in the folder given to Stores. Opening reads the file, set and remove change only memory, and
 * save, update and reload move data between the two. The tests work on real files in a temporary
 * folder and compare their exact text, often through a second Stores object that has to read from
 * disk. Much of the attention goes to damaged or unreadable files, failed saves, many threads and
 * a process killed while saving. A fixed clock makes the names of set-aside files predictable.
 */
#include "host/store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/reader.h"
#include "log/log.h"
#include "platform/linux/files.h"
#include "runtime/clock.h"
#include "support/fixed_clock.h"
#include "support/temp_dir.h"

namespace tolvex::host {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// 2 March 2025, 09:05:07 UTC.
runtime::SystemTime example_time() {
  using namespace std::chrono;
  // Appears as 20250302T090507Z in the names of set-aside files, so changing it means changing
  // those names in the tests.
  return sys_days{year{2025} / March / 2} + 9h + 5min + 7s;
}

// Gives an empty string for a missing file as well as for an empty one, so tests compare with the
// full expected text.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The temporary stream is destroyed at the end of the statement,
// so the text is flushed before the next line runs.
void write_all(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Lists folders and links as well as files, in no fixed order, so tests expecting several names
// compare them unordered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Each test gets a fixed clock and a logger whose lines it can inspect.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::set_clock(std::make_shared<testing::FixedClock>(example_time()));
    ASSERT_TRUE(log::init({.stdout_output = false}));
    // The hook's line is copied into a string of its own, because the test reads it after the hook
    // has returned.
    log::set_webview_hook([this](const log::HookLine& line) {
      const std::lock_guard lock(mutex_);
      logged_.push_back({std::string(line.line), line.level});
    });
  }
  void TearDown() override {
    // The hook captures this, so it has to be removed before the fixture is destroyed.
    log::set_webview_hook({});
    log::shutdown();
    runtime::set_clock(nullptr);
  }
  std::vector<std::string> errors_logged() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> errors;
    for (const auto& [line, level] : logged_) {
      if (level == log::Level::Error) errors.push_back(line);
    }
    return errors;
  }
  // Records a test failure and returns null when the store does not open. Tests that expect a
  // refusal call stores.open() directly instead.
  std::shared_ptr<Store> open(Stores& stores, std::string_view name) {
    auto store = stores.open(name);
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : nullptr;
  }

  testing::TempDir dir_;
  // Guards logged_, which the log hook fills and errors_logged() reads.
  std::mutex mutex_;
  std::vector<std::pair<std::string, log::Level>> logged_;
};

TEST_F(StoreTest, SameObjectForSameName) {
  Stores stores(platform::linux_impl::posix_files(), dir_.path());
  const auto a = open(stores, "app_state.json");
  const auto b = open(stores, "app_state.json");
  const auto c = open(stores, "uploads.dat");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  a->set("k", 1);
  // Nothing was saved, so b can see the value only by being the same object as a.
  EXPECT_EQ(b->get("k"), json::Value(1));
  // A name must be a single plain file name. Empty names, dot names and anything with a slash
  // could point outside the folder or at the folder itself.
  for (const std::string_view bad : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(bad);
    const auto refused = stores.open(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid store name: " + std::string(bad));
  }
}

TEST_F(StoreTest, SavesPrettyJsonInInsertionOrderAndReadsItBack) {
  const fs::path folder = dir_.path() / "data" / "com.tolvex.desktop";  // created by the first save
  Stores stores(platform::linux_impl::posix_files(), folder);
  const auto store = open(stores, "app_settings.json");
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(store->get("b"), std::nullopt);
  store->set("b", 1);
  store->set("a", json::Object{{"x", true}, {"y", json::Array{1, "two"}}});
  store->set("c", nullptr);
  store->set("b", "replaced");  // keeps its place
  // A key set to null is still an entry, so the first remove succeeds and the second finds
  // nothing.
  EXPECT_TRUE(store->remove("c"));
  EXPECT_FALSE(store->remove("c"));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_all(folder / "app_settings.json"),
            "{\n  \"b\": \"replaced\",\n  \"a\": {\n    \"x\": true,\n    \"y\": [\n      1,\n      \"two\"\n    ]\n  }\n}");

  // The first Stores would hand back the object it already has, so a second one is needed to read
  // the file.
  Stores again(platform::linux_impl::posix_files(), folder);
  const auto reopened = open(again, "app_settings.json");
  EXPECT_THAT(reopened->keys(), ElementsAre("b", "a"));
  EXPECT_EQ(reopened->get("b"), json::Value("replaced"));
  EXPECT_EQ(reopened->get("a"), store->get("a"));
  EXPECT_THAT(errors_logged(), IsEmpty());
}

TEST_F(StoreTest, FileThatIsNotOneObjectIsSetAsideAndStoreOpensEmpty) {
  // Each text fails in its own way: cut off, an array, empty, a string, two values in a row, a
  // byte that is not valid UTF-8, and null.
  const std::vector<std::string> texts = {"{\"a\": 1", "[1, 2]", "", "\"text\"", "{} {}", "{\"a\": \"\xff\"}",
                                          "null"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // Every text gets its own folder, so files set aside for one do not affect the names expected
    // for the next.
    testing::TempDir dir;
    write_all(dir.path() / "app_state.json", text);
    // Takes the name that the fixed clock would produce, which forces the new file to get the
    // suffix "-1".
    write_all(dir.path() / "app_state.json.corrupt-20250302T090507Z", "earlier");
    logged_.clear();
    Stores stores(platform::linux_impl::posix_files(), dir.path());
    const auto store = open(stores, "app_state.json");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 0u);
    // The original name is gone, so the bad file was moved and not copied.
    EXPECT_THAT(names_in(dir.path()), UnorderedElementsAre("app_state.json.corrupt-20250302T090507Z",
                                                           "app_state.json.corrupt-20250302T090507Z-1"));
    EXPECT_EQ(read_all(dir.path() / "app_state.json.corrupt-20250302T090507Z-1"), text);
    const auto errors = errors_logged();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("[store] " + (dir.path() / "app_state.json").string() + " is not a JSON object"));
    EXPECT_THAT(errors[0], HasSubstr("app_state.json.corrupt-20250302T090507Z-1"));
    // Only the first open looks at the file: the next save writes a good one.
    store->set("k", 1);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(read_all(dir.path() / "app_state.json"), "{\n  \"k\": 1\n}");
  }
}

// The set-aside name is longer than the file system allows, so the rename
// fails whoever runs the test.
TEST_F(StoreTest, FileThatCannotBeSetAsideFailsOpenAndStays) {
  // The name has 245 characters and ".corrupt-20250302T090507Z" adds 25, giving 270. That is over
  // the usual limit of 255 bytes for one name, while the original name still fits.
  const std::string name = std::string(240, 's') + ".json";
  const fs::path path = dir_.path() / name;
  write_all(path, "{\"broken\": ");
  Stores stores(platform::linux_impl::posix_files(), dir_.path());
  const auto refused = stores.open(name);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith(path.string() + " is not a JSON object ("));
  EXPECT_THAT(refused.error().message(), HasSubstr(") and could not be moved to " + path.string() + ".corrupt-"));
  EXPECT_THAT(refused.error().message(), ::testing::EndsWith(": File name too long"));
  EXPECT_THAT(names_in(dir_.path()), ElementsAre(name));
  // If the bad file cannot be moved away, open must fail rather than give an empty store, because
  // the next save would then replace the only copy.
  EXPECT_EQ(read_all(path), "{\"broken\": ");

  // Nothing was remembered: once the file is mended the store opens with it.
  write_all(path, "{\"mended\": true}");
  EXPECT_EQ(open(stores, name)->get("mended"), json::Value(true));
}

// A stale file is one named after the store, then ".tmp-" and exactly six letters or digits, and
// it must be a regular file. Each name in kept breaks one part of that rule.
TEST_F(StoreTest, OpenRemovesOnlyItsOwnStaleTemporaryFiles) {
  write_all(dir_.path() / "app_state.json", "{\"k\": 1}");
  const std::vector<std::string> stale = {"app_state.json.tmp-Ab3xYZ", "app_state.json.tmp-000000"};
  const std::vector<std::string> kept = {
      "app_state.json.tmp-Ab3xY",    // five characters
      "app_state.json.tmp-Ab3xYZ7",  // seven
      "app_state.json.tmp-Ab3x-Z",   // not a letter or digit
      "app_state.json.tmp-Ab3xYZ.bak",
      "app_settings.json.tmp-Ab3xYZ",  // another store's
      "xapp_state.json.tmp-Ab3xYZ",
      "app_state.json.corrupt-20250302T090507Z",
  };
  for (const auto& name : stale) write_all(dir_.path() / name, "{\"half\": ");
  for (const auto& name : kept) write_all(dir_.path() / name, "keep");
  // "Folder" and "Linked" both have six letters, so these two names fit the pattern and only the
  // kind of entry spares them.
  fs::create_directory(dir_.path() / "app_state.json.tmp-Folder");  // not a file
  fs::create_symlink(dir_.path() / "app_state.json", dir_.path() / "app_state.json.tmp-Linked");

  Stores stores(platform::linux_impl::posix_files(), dir_.path());
  const auto store = open(stores, "app_state.json");
  EXPECT_EQ(store->get("k"), json::Value(1));
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"app_state.json", "app_state.json.tmp-Folder", "app_state.json.tmp-Linked"});
  EXPECT_THAT(names_in(dir_.path()), UnorderedElementsAreArray(expected));
  for (const auto& name : kept) EXPECT_EQ(read_all(dir_.path() / name), "keep");
  EXPECT_THAT(errors_logged(), IsEmpty());
}

// A read error says nothing about the content, so the entry is neither set aside nor logged. The
// caller just gets the error, unlike with a file that was read but is not a JSON object.
TEST_F(StoreTest, UnreadableFileFailsOpenAndStaysInPlace) {
  const fs::path path = dir_.path() / "uploads.dat";
  fs::create_directory(path);  // reading a folder fails with an I/O error, even for root
  Stores stores(platform::linux_impl::posix_files(), dir_.path());
  const auto store = stores.open("uploads.dat");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "failed to read " + path.string() + ": Is a directory");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("uploads.dat"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_THAT(errors_logged(), IsEmpty());

  // The failed open is not remembered.
  fs::remove(path);
  write_all(path, "{\"upload_queue\": []}");
  const auto retried = open(stores, "uploads.dat");
  EXPECT_EQ(retried->get("upload_queue"), json::Value(json::Array{}));
}

// Reload differs from open on a bad file: it returns an error, keeps the entries in memory and
// moves nothing aside.
TEST_F(StoreTest, ReloadReadsFileAndKeepsEntriesWhenFileIsBad) {
  const fs::path path = dir_.path() / "app_state.json";
  Stores stores(platform::linux_impl::posix_files(), dir_.path());
  const auto store = open(stores, "app_state.json");
  store->set("a", 1);
  ASSERT_TRUE(store->save());

  write_all(path, "{\"b\": 2, \"a\": 3}");
  ASSERT_TRUE(store->reload());
  // The order comes from the file, not from the order in which the keys were first set.
  EXPECT_THAT(store->keys(), ElementsAre("b", "a"));

  write_all(path, "{\"b\": ");
  auto reloaded = store->reload();
  ASSERT_FALSE(reloaded);
  EXPECT_THAT(reloaded.error().message(), ::testing::StartsWith("failed to reload store: " + path.string() + ": "));
  EXPECT_THAT(store->keys(), ElementsAre("b", "a"));
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("app_state.json"));

  write_all(path, "[]");
  reloaded = store->reload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message(), "failed to reload store: " + path.string() + ": not a JSON object");

  // The file holds "[]" at this point. Saving puts back the entries kept from the last good
  // reload.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_all(path), "{\n  \"b\": 2,\n  \"a\": 3\n}");

  // A missing file is not an error for reload. It empties the store, dropping the entries held in
  // memory.
  fs::remove(path);
  ASSERT_TRUE(store->reload());
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(StoreTest, FailedSaveKeepsEntriesAndOldFile) {
  const fs::path folder = dir_.path() / "data";
  Stores stores(platform::linux_impl::posix_files(), folder);
  const auto store = open(stores, "app_state.json");
  store->set("a", 1);
  ASSERT_TRUE(store->save());
  fs::rename(folder, dir_.path() / "moved");
  // A plain file now stands where the folder was, so the save can neither write into that path nor
  // create it again.
  write_all(folder, "now a file");
  store->set("b", 2);
  const auto saved = store->save();
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), ::testing::StartsWith("failed to write " + (folder / "app_state.json").string() + ": "));
  // Both keys stay in memory, so a later save could still write them. The moved file shows the
  // state of the last good save.
  EXPECT_EQ(store->size(), 2u);
  EXPECT_EQ(read_all(dir_.path() / "moved" / "app_state.json"), "{\n  \"a\": 1\n}");
}

TEST_F(StoreTest, UpdateSavesUnlessChangeFails) {
  Stores stores(platform::linux_impl::posix_files(), dir_.path());
  const auto store = open(stores, "app_state.json");
  ASSERT_TRUE(store->update([](json::Object& entries) { entries.set("n", 1); }));
  EXPECT_EQ(read_all(dir_.path() / "app_state.json"), "{\n  \"n\": 1\n}");
  // A failing change is not rolled back: n stays 2 in memory while the file keeps 1.
  const auto refused = store->update([](json::Object& entries) -> Result<void> {
    entries.set("n", 2);
    return fail("serialize failed");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "serialize failed");
  EXPECT_EQ(store->get("n"), json::Value(2));
  EXPECT_EQ(read_all(dir_.path() / "app_state.json"), "{\n  \"n\": 1\n}");
  // A change that reports nothing changed succeeds and leaves the file alone.
  EXPECT_TRUE(store->update([](json::Object& entries) {
    // Returning false skips the save but keeps the change, so memory holds 3 and the file still
    // holds 1.
    entries.set("n", 3);
    return false;
  }));
  EXPECT_EQ(read_all(dir_.path() / "app_state.json"), "{\n  \"n\": 1\n}");
  // This callback alters nothing, but returning true writes the current entries, which brings the
  // earlier 3 to disk.
  EXPECT_TRUE(store->update([](json::Object&) { return true; }));
  EXPECT_EQ(read_all(dir_.path() / "app_state.json"), "{\n  \"n\": 3\n}");
}

// All the threads change one store, and each update writes the whole object. If two updates could
// interleave, one writer's key would be missing from the final file.
TEST_F(StoreTest, ConcurrentUpdatesOfDistinctKeysLoseNone) {
  constexpr int kWriters = 200;
  Stores stores(platform::linux_impl::posix_files(), dir_.path());
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&stores, &failures, i] {
      // Opening inside the thread also tests that simultaneous opens of one name lead to the same
      // store.
      auto store = stores.open("app_settings.json");
      if (!store) {
        ++failures;
        return;
      }
      // Fetch, change and set back, as settings operations do.
      const auto result = (*store)->update([i](json::Object& entries) {
        const std::string key = "user_settings:" + std::to_string(i);
        json::Value value = entries.find(key) != nullptr ? *entries.find(key) : json::Value(json::Object{});
        value.as_object()->set("writer", i);
        entries.set(key, std::move(value));
      });
      if (!result) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Reads the file from disk, so keys that were lost only in the saved text are noticed too.
  Stores fresh(platform::linux_impl::posix_files(), dir_.path());
  const auto reread = open(fresh, "app_settings.json");
  ASSERT_EQ(reread->size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(reread->get("user_settings:" + std::to_string(i)), json::Value(json::Object{{"writer", i}}));
  }
}

// A child process saves in a loop and reports each save on a pipe; it is
// killed at an arbitrary point of a later save. The file must always parse.
TEST_F(StoreTest, KillDuringSaveNeverLeavesUnreadableFile) {
  const fs::path path = dir_.path() / "recording_state_backup.dat";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit or the kill, so it does not run the parent's test
    // teardown. Codes 2, 3 and 4 tell a failed open, save and pipe write apart.
    if (child == 0) {
      ::close(pipe_fds[0]);
      Stores stores(platform::linux_impl::posix_files(), dir_.path());
      auto store = stores.open("recording_state_backup.dat");
      if (!store) ::_exit(2);
      // Grows from 4096 bytes in round 0 to 24064 in round 39, so the kill meets writes of
      // different sizes.
      const std::string payload(static_cast<std::size_t>(4096 + round * 512), 'p');
      for (int n = 0;; ++n) {
        (*store)->set("n", n);
        (*store)->set("payload", payload);
        if (!(*store)->save()) ::_exit(3);
        const char tick = 's';
        if (::write(pipe_fds[1], &tick, 1) != 1) ::_exit(4);
      }
    }
    ::close(pipe_fds[1]);
    char ticks[8];
    // Runs from 1 to 5 and repeats: round 4 waits for five saves, round 5 for one. At least one
    // finished save guarantees that there is a file to check.
    const auto wanted = static_cast<std::size_t>(1 + round % 5);
    std::size_t got = 0;
    while (got < wanted) {
      // Asks only for the ticks still missing, which keeps the read within the buffer. The parent
      // has closed its own write end, so if the child dies read returns 0 instead of blocking.
      const ssize_t n = ::read(pipe_fds[0], ticks, wanted - got);
      ASSERT_GT(n, 0) << "child stopped saving";
      got += static_cast<std::size_t>(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    // A child that ended by itself was not killed, so the round fails and shows its exit code.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    // The file may hold the last reported save or a later one, so only its form and the type of n
    // are checked.
    const auto parsed = json::parse(read_all(path));
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_TRUE(parsed->is_object());
    EXPECT_TRUE((*parsed)["n"].is_u64());
  }
  // Opening again removes whatever temporary files the killed saves left.
  Stores stores(platform::linux_impl::posix_files(), dir_.path());
  EXPECT_TRUE(open(stores, "recording_state_backup.dat")->get("n"));
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("recording_state_backup.dat"));
  EXPECT_THAT(errors_logged(), IsEmpty());
}

}  // namespace
}  // namespace tolvex::host
