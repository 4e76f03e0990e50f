/*
 * Registers small commands on a host, sends calls to them as a page would, and compares the
 * answers with exact texts. Bodies added with at_once run on the main thread, task bodies are
 * coroutines on the runtime, and blocking bodies run one after another on a serial queue. The
 * args(...) list says how each parameter is filled, and one that cannot be filled becomes an error
 * answer before the body starts. Tests with a harness add their commands first, then install the
 * handler, then start the host. Responder, ResourceTable and the message encoding are checked
 * directly, without a host.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "harness.h"
#include "host/bridge.h"
#include "host/invoke.h"

namespace tolvex::host {
namespace demo {
// No test here passes this type to manage(), so looking it up has to fail. It sits in a named
// namespace because the expected error texts spell out its qualified name.
struct NeverManaged {};
}  // namespace demo

namespace {

using demo::NeverManaged;
using testing::HostHarness;

// Counts how often command bodies ran. It is atomic because it is raised both from the main thread
// and from runtime workers.
struct Counter {
  std::atomic<int> calls{0};
};

struct Fixture : ::testing::Test {
  HostHarness h;
  Commands commands;
  // Does not own the Counter: the local shared_ptr ends with SetUp, so what the app keeps from
  // manage() has to hold it alive.
  Counter* counter = nullptr;

  void SetUp() override {
    auto c = std::make_shared<Counter>();
    counter = c.get();
    h.app().manage(c);
    commands.at_once("get_user_metadata", args(Required<std::uint64_t>{"userId"}), [this](std::uint64_t id) {
      ++counter->calls;
      return json::Value(json::Object{{"userId", id}});
    });
    commands.at_once("on_main", args(AppHandle{}), [](AppHost* app) { return app->main_thread().is_current(); });
    commands.at_once("set_sentry_user", args(Optional<std::string>{"userId"}),
                     [](std::optional<std::string> id) { return id.value_or("<none>"); });
    // The service comes from what the app manages and the name from the payload. The count goes up
    // before the name is looked at, so even the "bad" call counts as a run.
    commands.task("cmd_save_recording", args(Service<Counter>{"manager"}, Required<std::string>{"recordingName"}),
                  [](std::shared_ptr<Counter> managed, std::string name) -> runtime::Awaitable<Result<std::string>> {
                    ++managed->calls;
                    if (name == "bad") co_return fail("save failed: disk full");
                    co_return "saved " + name;
                  });
    // The lookup is part of filling the arguments, so it fails before this empty body is entered.
    commands.task("cmd_needs_unmanaged", args(Service<NeverManaged>{"thing"}),
                  [](std::shared_ptr<NeverManaged>) -> runtime::Awaitable<void> { co_return; });
    // Here the lookup happens inside the coroutine, which takes the other error path: the argument
    // list is filled without trouble and state() throws while the body runs.
    commands.task("cmd_looks_up_late", args(AppHandle{}), [](AppHost* app) -> runtime::Awaitable<void> {
      (void)app->state<NeverManaged>();
      co_return;
    });
    // Both halves are needed: the body must be on a worker thread and must not be on the main
    // thread.
    commands.task("cmd_on_runtime", args(AppHandle{}), [](AppHost* app) -> runtime::Awaitable<bool> {
      co_return app->runtime().on_worker_thread() && !app->main_thread().is_current();
    });
    commands.at_once("cmd_request_ax_permissions", args(), [] {});
    commands.at_once("echo_bytes", args(CallingWebView{}), [](std::shared_ptr<WebView>) {
      return Bytes{0, 1, 2, 255};
    });
    h.app().set_invoke_handler(commands.handler());
    h.start();
  }
};

TEST_F(Fixture, SyncCommandsRunOnTheMainThreadAndAsyncOnesOnTheRuntime) {
  EXPECT_EQ(h.call("on_main"), Answer::json("true"));
  EXPECT_EQ(h.call("cmd_on_runtime"), Answer::json("true"));
  // Keys that the command did not declare, such as "extra", do not make the call fail.
  EXPECT_EQ(h.call("get_user_metadata", R"({"userId":42,"extra":"ignored"})"), Answer::json(R"({"userId":42})"));
  EXPECT_EQ(h.call("cmd_save_recording", R"({"recordingName":"a"})"), Answer::json(R"("saved a")"));
  EXPECT_EQ(h.call("cmd_save_recording", R"({"recordingName":"bad"})"), Answer::error("save failed: disk full"));
  EXPECT_EQ(h.call("cmd_request_ax_permissions"), Answer::null());
  // For an Optional argument an explicit null and a missing key give the same result.
  EXPECT_EQ(h.call("set_sentry_user", R"({"userId":null})"), Answer::json(R"("<none>")"));
  EXPECT_EQ(h.call("set_sentry_user", R"({})"), Answer::json(R"("<none>")"));
}

TEST_F(Fixture, ArgumentErrorsAreAnsweredWithTheirTextsAndTheBodyDoesNotRun) {
  struct Case {
    std::string command;
    std::string args;
    // When set, the call carries this raw payload in place of JSON arguments. Even an Optional key
    // is then refused, unlike a key that is merely absent from an object.
    std::optional<Bytes> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"get_user_metadata", "{}", std::nullopt,
       "invalid args `userId` for command `get_user_metadata`: command get_user_metadata missing required key userId"},
      {"get_user_metadata", R"({"userId":"42"})", std::nullopt,
       "invalid args `userId` for command `get_user_metadata`: invalid type: string \"42\", expected u64"},
      {"get_user_metadata", R"({"userId":-1})", std::nullopt,
       "invalid args `userId` for command `get_user_metadata`: invalid value: integer `-1`, expected u64"},
      {"get_user_metadata", R"({"userId":4.5})", std::nullopt,
       "invalid args `userId` for command `get_user_metadata`: invalid type: floating point `4.5`, expected u64"},
      {"get_user_metadata", "", Bytes{1, 2},
       "invalid args `userId` for command `get_user_metadata`: command get_user_metadata expected a value for key "
       "userId but the IPC call used a bytes payload"},
      {"set_sentry_user", "", Bytes{1},
       "invalid args `userId` for command `set_sentry_user`: command set_sentry_user expected a value for key userId "
       "but the IPC call used a bytes payload"},
      {"cmd_save_recording", "{}", std::nullopt,
       "invalid args `recordingName` for command `cmd_save_recording`: command cmd_save_recording missing required "
       "key recordingName"},
      {"cmd_needs_unmanaged", "{}", std::nullopt,
       "state not managed for field `thing` on command `cmd_needs_unmanaged`. You must call `.manage()` before using "
       "this command"},
      {"Logout", "{}", std::nullopt, "Command Logout not found"},
      {"logout ", "{}", std::nullopt, "Command logout  not found"},
      {"plugin:nothing|x", "{}", std::nullopt, "plugin nothing not found"},
      {"plugin:event|nope", "{}", std::nullopt, "Command plugin:event|nope not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(h.call(c.command, c.args, c.bytes), Answer::error(c.text));
  }
  // Both get_user_metadata and cmd_save_recording raise the counter as their first step, so zero
  // shows that none of the failed calls reached those bodies.
  EXPECT_EQ(counter->calls.load(), 0);
}

// With no key to look up, nothing needs the payload to be JSON, so bytes do not cause the error
// that get_user_metadata gives for them.
TEST_F(Fixture, ArgumentlessCommandsIgnoreARawBytePayload) {
  EXPECT_EQ(h.call("cmd_request_ax_permissions", "", Bytes{9, 9}), Answer::null());
  EXPECT_EQ(h.call("echo_bytes", "{}"), Answer::bytes(Bytes{0, 1, 2, 255}));
}

// The exception thrown by state() must end up as a failure answer with its own text, not be lost
// in the coroutine.
TEST_F(Fixture, AStateLookupThatFailsInsideATaskIsAnsweredWithItsText) {
  Answer answer = h.call("cmd_looks_up_late");
  ASSERT_EQ(answer.kind(), Answer::Kind::failure);
  EXPECT_EQ(answer, Answer::error("state() called before manage() for tolvex::host::demo::NeverManaged"));
}

TEST_F(Fixture, EveryCallGetsExactlyOneAnswerUnderConcurrency) {
  constexpr int kCalls = 200;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kCalls; ++i) {
    // Each call takes two ids, an even one for success and the next odd one for failure, so none
    // overlap. Call 0 uses 10000 and 10001, call 199 uses 10398 and 10399.
    std::uint64_t id = 10'000 + static_cast<std::uint64_t>(i) * 2;
    ids.push_back(id);
    std::string cmd = i % 2 == 0 ? "cmd_save_recording" : "get_user_metadata";
    std::string args = i % 2 == 0 ? R"({"recordingName":"r"})" : R"({"userId":1})";
    h.send(R"({"cmd":")" + cmd + R"(","callback":)" + std::to_string(id) + R"(,"error":)" + std::to_string(id + 1) +
           R"(,"payload":)" + args + "}");
  }
  ASSERT_TRUE(testing::eventually([&] { return h.page_messages<AnswerMessage>().size() >= kCalls; }));
  // A multiset keeps repeats, so an id answered twice counts as 2 and fails just as a missing one
  // does.
  std::multiset<std::uint64_t> answered;
  for (const auto& m : h.page_messages<AnswerMessage>()) answered.insert(m.callback);
  for (auto id : ids) EXPECT_EQ(answered.count(id), 1u) << id;
}

// on_main is registered and works from the app's own page, so the refusal comes from where the
// page was navigated to.
TEST_F(Fixture, CallsFromForeignPagesAreRefused) {
  h.sim().navigate("https://example.invalid/page");
  EXPECT_EQ(h.call("on_main"), Answer::error("Command on_main not allowed by ACL"));
}

TEST(BlockingCommands, RunOnTheSerialQueueAndAnswerInCallOrder) {
  HostHarness h;
  Commands commands;
  std::mutex mutex;
  std::vector<std::int64_t> ran;  // guarded by mutex
  // Counts the append bodies that ran on neither a runtime worker nor the main thread. At the end
  // it must equal the number of appends.
  std::atomic<int> off_the_workers{0};
  commands.blocking("append", args(AppHandle{}, Required<std::int64_t>{"n"}), [&](AppHost* app, std::int64_t n) {
    if (!app->runtime().on_worker_thread() && !app->main_thread().is_current()) ++off_the_workers;
    std::lock_guard lock(mutex);
    ran.push_back(n);
    return n;
  });
  commands.blocking("needs_unmanaged", args(Service<NeverManaged>{"thing"}), [](std::shared_ptr<NeverManaged>) {});
  commands.blocking("looks_up_late", args(AppHandle{}), [](AppHost* app) { (void)app->state<NeverManaged>(); });
  // Works as a gate: the "hold" body blocks on the shared future until the test sets the promise.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  commands.blocking("hold", args(), [&] {
    holding = true;
    released.wait();
  });
  commands.task("ping", args(), []() -> runtime::Awaitable<int> { co_return 1; });
  h.app().set_invoke_handler(commands.handler());
  h.start();

  EXPECT_EQ(h.call("needs_unmanaged"),
            Answer::error("state not managed for field `thing` on command `needs_unmanaged`. You must call "
                          "`.manage()` before using this command"));
  EXPECT_EQ(h.call("looks_up_late"),
            Answer::error("state() called before manage() for tolvex::host::demo::NeverManaged"));
  // This call fails while its arguments are read, so it adds nothing to ran or off_the_workers,
  // and the final comparisons can start from 0.
  EXPECT_EQ(h.call("append", R"({"n":"x"})"),
            Answer::error("invalid args `n` for command `append`: invalid type: string \"x\", expected i64"));

  // A held body: the calls behind it wait, other work goes on.
  h.send(R"({"cmd":"hold","callback":900,"error":901,"payload":{}})");
  // The appends must be sent only once "hold" occupies the queue. Otherwise the check that the
  // first append is unanswered would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return holding.load(); }));
  constexpr int kCalls = 30;
  for (int i = 0; i < kCalls; ++i) {
    const int id = 1000 + i * 2;
    h.send(R"({"cmd":"append","callback":)" + std::to_string(id) + R"(,"error":)" + std::to_string(id + 1) +
           R"(,"payload":{"n":)" + std::to_string(i) + "}}");
  }
  // A task does not go through the serial queue, so it is answered while "hold" still blocks
  // there.
  EXPECT_EQ(h.call("ping"), Answer::json("1"));
  EXPECT_TRUE(h.answers_for(1000).empty());
  release.set_value();

  // The last append has callback id 1058, from 1000 + 29 * 2. With answers in call order, its
  // arrival means that the others are there too.
  ASSERT_TRUE(testing::eventually([&] { return !h.answers_for(1000 + (kCalls - 1) * 2).empty(); }));
  std::vector<std::uint64_t> answered;
  for (const auto& m : h.page_messages<AnswerMessage>()) {
    // Leaves out the answers to the h.call requests above, which relies on their callback ids
    // being below 900.
    if (m.callback >= 900) answered.push_back(m.callback);
  }
  // "hold" was sent first, so its id 900 must come before 1000, 1002 and so on up to 1058.
  std::vector<std::uint64_t> expected_answers{900};
  std::vector<std::int64_t> expected_runs;
  for (int i = 0; i < kCalls; ++i) {
    expected_answers.push_back(1000 + static_cast<std::uint64_t>(i) * 2);
    expected_runs.push_back(i);
  }
  EXPECT_EQ(answered, expected_answers);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, expected_runs);
  EXPECT_EQ(off_the_workers.load(), kCalls);
}

// The first respond() wins and a later one returns false without calling the sink. A Responder
// destroyed unanswered sends an error naming its command, so a caller is not left waiting. That
// makes two answers in total, one from each object.
TEST(Responder, AnswersOnceAndAnswersADroppedCall) {
  std::vector<Answer> seen;
  {
    Responder r("cmd_x", [&](Answer a) { seen.push_back(std::move(a)); });
    EXPECT_TRUE(r.respond(Answer::null()));
    EXPECT_FALSE(r.respond(Answer::error("late")));
  }
  { Responder dropped("cmd_y", [&](Answer a) { seen.push_back(std::move(a)); }); }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Answer::null());
  EXPECT_EQ(seen[1], Answer::error("command `cmd_y` ended without an answer"));
}

TEST(ResourceTable, IdsAreUniqueAndTypedLookupsFailWithTheInvalidText) {
  struct A : Resource {};
  struct B : Resource {};
  ResourceTable table;
  std::set<std::uint32_t> ids;
  // A set drops repeats, so 1000 distinct entries mean that no id was handed out twice.
  for (int i = 0; i < 1000; ++i) ids.insert(table.add(std::make_shared<A>()));
  EXPECT_EQ(ids.size(), 1000u);
  std::uint32_t rid = *ids.begin();
  EXPECT_TRUE(table.get<A>(rid).has_value());
  // Asking for the wrong type gives the same text as an unknown id and leaves the entry in place,
  // since take<A> still finds it below.
  auto wrong = table.get<B>(rid);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "The resource id " + std::to_string(rid) + " is invalid.");
  EXPECT_TRUE(table.take<A>(rid).has_value());
  // take() removed the entry, so a second take and a close both fail, and 999 of the 1000 remain.
  EXPECT_EQ(table.take<A>(rid).error().message(), "The resource id " + std::to_string(rid) + " is invalid.");
  EXPECT_FALSE(table.close(rid).has_value());
  EXPECT_EQ(table.size(), 999u);
}

TEST(ChannelTest, MessagesReachThePageInOrderWithIndexes) {
  HostHarness h;
  Commands commands;
  // The argument is a string holding the channel id, so "__channel__:77" makes the messages arrive
  // on channel 77. The body sends 50 JSON values and then one bytes message.
  commands.task("download", args(ChannelArg{"onEvent"}), [](std::shared_ptr<Channel> ch) -> runtime::Awaitable<void> {
    for (int i = 0; i < 50; ++i) ch->send(json::Value(i));
    ch->send_bytes(Bytes{7});
    co_return;
  });
  h.app().set_invoke_handler(commands.handler());
  h.start();
  EXPECT_EQ(h.call("download", R"({"onEvent":"__channel__:77"})"), Answer::null());
  // No wait is needed here: the test expects the 51 messages to have reached the page by the time
  // the call is answered.
  auto messages = h.page_messages<ChannelMessage>();
  ASSERT_EQ(messages.size(), 51u);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(messages[i].channel, 77u);
    EXPECT_EQ(messages[i].index, i);
    // A JSON value travels as its text, while send_bytes delivers a Bytes body.
    EXPECT_EQ(std::get<std::string>(messages[i].body), std::to_string(i));
  }
  EXPECT_EQ(std::get<Bytes>(messages[50].body), Bytes{7});
  EXPECT_EQ(h.call("download", R"({"onEvent":5})"),
            Answer::error("invalid args `onEvent` for command `download`: invalid type: integer `5`, expected a channel"));
}

TEST(Bridge, EncodesMessagesForTheScript) {
  auto answer = encode_page_message(AnswerMessage{.callback = 3, .error = 4, .answer = Answer::error("no")});
  EXPECT_EQ(answer.json, R"({"kind":"answer","callback":3,"error":4,"ok":false,"value":"no"})");
  // A bytes answer has no "value" key in its JSON. The payload goes beside it in the bytes field.
  auto raw = encode_page_message(AnswerMessage{.callback = 3, .error = 4, .answer = Answer::bytes({1})});
  EXPECT_EQ(raw.json, R"({"kind":"answer","callback":3,"error":4,"ok":true})");
  EXPECT_EQ(raw.bytes, Bytes{1});
  EXPECT_NE(bridge_script().find("__TOLVEX_BRIDGE__"), std::string_view::npos);
}

}  // namespace
}  // namespace tolvex::host
