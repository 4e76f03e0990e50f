// The bridge script as pages run it: the embedded bridge.js executed by Node,
// its transport a pipe to this test, which hands each request to a running
// host and each host message back to the script.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "host/bridge.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace tolvex::host {
namespace {

// The page: the bridge with a transport that writes each request as a line
// {"request": text, "bytes": [..] | null} and feeds every line it reads,
// {"message": text, "bytes": [..] | null}, to the bridge's receive. It makes
// its calls in order and reports how each settled.
constexpr std::string_view kPage = R"js('use strict';
const fs = require('fs');
const vm = require('vm');
const readline = require('readline');
globalThis.window = globalThis;
const out = (m) => process.stdout.write(JSON.stringify(m) + '\n');
window.__TOLVEX_TRANSPORT__ = { send(request, bytes) { out({ request, bytes: bytes ? Array.from(bytes) : null }); } };
vm.runInThisContext(fs.readFileSync(process.argv[2], 'utf8'), { filename: 'bridge.js' });
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const m = JSON.parse(line);
  window.__TOLVEX_BRIDGE__.receive(JSON.parse(m.message), m.bytes ? Uint8Array.from(m.bytes) : null);
});
const bridge = window.__TOLVEX_BRIDGE__;
const shown = (v) => (v instanceof ArrayBuffer ? { arrayBuffer: Array.from(new Uint8Array(v)) } : v);
const settle = (p) => p.then((v) => ({ resolved: shown(v) }), (v) => ({ rejected: shown(v) }));
(async () => {
  out({ report: 'json', value: await settle(bridge.invoke('echo', { value: { a: [1, 'x'], b: null } })) });
  out({ report: 'bytes', value: await settle(bridge.invoke('bytes')) });
  out({ report: 'bytes argument', value: await settle(bridge.invoke('count_bytes', new Uint8Array([9, 8, 7]))) });
  out({ report: 'failure', value: await settle(bridge.invoke('fail', {})) });
  out({ report: 'unknown', value: await settle(bridge.invoke('nope')) });
  out({ report: 'too large', value: await settle(bridge.invoke('echo', { value: 'x'.repeat(70 * 1024 * 1024) })) });
  out({ report: 'too many bytes', value: await settle(bridge.invoke('count_bytes', new Uint8Array(64 * 1024 * 1024 + 1))) });
  out({ report: 'after', value: await settle(bridge.invoke('echo', { value: 'still open' })) });
  out({ done: true });
})().catch((e) => out({ report: 'crash', value: String((e && e.stack) || e) }));
)js";

// Node with pipes for standard input and output; standard error in a file.
class NodeProcess {
 public:
  // When a pipe or the fork fails, pid_ stays negative and started() is how the test learns of it.
  NodeProcess(const std::vector<std::string>& args, const std::filesystem::path& errors) {
    int in[2];
    int out[2];
    // Close-on-exec drops these four descriptors in the child at exec, while the dup2 copies on 0
    // and 1 stay open. Were the child to keep in[1], it would hold its own input open and not see
    // its end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      // execvp wants a null-terminated array of mutable pointers. If it fails, the child leaves
      // with 127 through _exit, which skips the exit handlers and buffered output copied from the
      // parent.
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in the parent by now: with out[1] still open here, read_line
    // would not see the end of output after Node has gone.
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~NodeProcess() {
    close_input();
    if (from_child_ >= 0) ::close(from_child_);
    // Once a status is collected, the process id may belong to another process, so only a child
    // not yet waited for is killed.
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // True tells only that the fork worked. A missing node program shows up later, as the end of
  // output in read_line.
  [[nodiscard]] bool started() const { return pid_ > 0; }

  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line of its output; none at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    // One deadline for the whole call, so that output arriving in small pieces cannot stretch the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer comes first: one read can bring several lines, and those after the first wait
      // here for later calls.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      // Zero is the end of output. A last piece without a newline stays in buffer_ and is not
      // returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // Its exit status once it ended.
  std::optional<int> wait_exit() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    // A child ended by a signal gets 128 plus its number, as shells report it: signal 9 gives 137.
    // Storing the result also keeps the destructor from waiting again.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::optional<int> exit_status_;
};

json::Value bytes_array(const Bytes& bytes) {
  json::Array array;
  for (const auto b : bytes) array.push_back(json::Value(static_cast<std::uint64_t>(b)));
  return json::Value(std::move(array));
}

TEST(BridgeScriptInNode, InvokeResolvesJsonAndRawBytesAndRejectsWithTheFailureValue) {
  tolvex::testing::TempDir dir;
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "bridge.js", bridge_script()));
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "page.js", kPage));

  testing::HostHarness harness;
  // Returning false marks a command as unhandled; the host then rejects with its own text, as the
  // entry for nope expects.
  harness.app().set_invoke_handler([](Invocation& call) {
    if (call.command == "echo") {
      // A call's body holds either JSON or bytes, and get_if gives null for the other kind.
      const json::Value* args = std::get_if<json::Value>(&call.body);
      return call.respond(Answer::json(json::to_string(args ? (*args)["value"] : json::Value())));
    }
    if (call.command == "bytes") return call.respond(Answer::bytes({0, 1, 2, 255}));
    if (call.command == "count_bytes") {
      const Bytes* bytes = std::get_if<Bytes>(&call.body);
      return call.respond(bytes ? Answer::json(std::to_string(bytes->size())) : Answer::error("no bytes"));
    }
    if (call.command == "fail") return call.respond(Answer::failure_json(R"({"code":7,"reason":"refused"})"));
    return false;
  });
  harness.start();

  // Node's argv[0] is itself and argv[1] the page, so the page finds the bridge at
  // process.argv[2].
  NodeProcess node({"node", (dir.path() / "page.js").string(), (dir.path() / "bridge.js").string()},
                   dir.path() / "errors.txt");
  ASSERT_TRUE(node.started());
  const auto errors = [&] { return platform::read_file(dir.path() / "errors.txt").value_or(""); };

  std::map<std::string, json::Value> reports;
  std::size_t delivered = 0;  // page messages already handed to the script
  for (bool done = false; !done;) {
    auto line = node.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line) << "the page stopped before it was done\n" << errors();
    auto parsed = json::parse(*line);
    ASSERT_TRUE(parsed) << *line;
    // Lines come in three kinds: the end mark, a report of a settled call, and otherwise a request
    // meant for the host.
    if (parsed->as_object()->contains("done")) {
      done = true;
    } else if (const json::Value& name = (*parsed)["report"]; name.is_string()) {
      reports[*name.as_string()] = (*parsed)["value"];
    } else {
      // No value and an empty list differ: null means the page sent no bytes at all.
      std::optional<Bytes> bytes;
      if (const json::Array* array = (*parsed)["bytes"].as_array()) {
        bytes.emplace();
        for (const auto& b : *array) bytes->push_back(static_cast<std::uint8_t>(*b.as_u64()));
      }
      harness.send(*(*parsed)["request"].as_string(), std::move(bytes));
      // Every request of this page is answered: hand the answer over.
      ASSERT_TRUE(tolvex::testing::eventually([&] { return harness.sim().messages().size() > delivered; }));
      // The harness list keeps growing, so delivered marks where the unsent part begins; the page
      // awaits one call before it makes the next.
      const auto messages = harness.sim().messages();
      for (; delivered < messages.size(); ++delivered) {
        const EncodedPageMessage encoded = encode_page_message(messages[delivered]);
        // The message travels as text inside the frame, so the page parses twice: the line, then
        // its message field.
        json::Object frame{{"message", encoded.json},
                           {"bytes", encoded.bytes ? bytes_array(*encoded.bytes) : json::Value()}};
        ASSERT_TRUE(node.write_line(json::to_string(json::Value(std::move(frame)))));
      }
    }
  }
  // With its input closed, the page's line reader ends and Node has nothing left to wait for;
  // without this, wait_exit would block.
  node.close_input();
  EXPECT_EQ(node.wait_exit(), std::optional<int>(0)) << errors();

  // The two oversized calls carry 70 * 1024 * 1024 = 73400320 characters and 64 * 1024 * 1024 + 1
  // = 67108865 bytes; the entry named after shows that calls still work behind them.
  const std::map<std::string, std::string> expected = {
      {"json", R"({"resolved":{"a":[1,"x"],"b":null}})"},
      {"bytes", R"({"resolved":{"arrayBuffer":[0,1,2,255]}})"},
      {"bytes argument", R"({"resolved":3})"},
      {"failure", R"({"rejected":{"code":7,"reason":"refused"}})"},
      {"too large", R"({"rejected":"request too large"})"},
      {"too many bytes", R"({"rejected":"request too large"})"},
      {"after", R"({"resolved":"still open"})"},
      {"unknown", R"({"rejected":"Command nope not found"})"},
  };
  std::map<std::string, std::string> got;
  // Comparing whole maps as text also catches a missing report and prints readable values.
  for (const auto& [name, value] : reports) got[name] = json::to_string(value);
  EXPECT_EQ(got, expected) << errors();
}

}  // namespace
}  // namespace tolvex::host
