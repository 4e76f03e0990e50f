// Commands taking and answering records through their JSON descriptions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness.h"
#include "json/json.h"

namespace tolvex::host {
namespace {

// Serves both as an argument and as an answer. describe() ties each JSON key to a member, and the
// answers list the keys in that same order.
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::optional<std::string> name;
  static json::Record<Point> describe() {
    return json::record<Point>("Point", {json::field<&Point::x>("x"), json::field<&Point::y>("y"),
                                         json::field<&Point::name>("name")});
  }
};

TEST(RecordArguments, AreReadAndAnsweredThroughTheirDescriptions) {
  testing::HostHarness host;
  Commands commands;
  commands.at_once("mirror", args(Required<Point>{"point"}, Optional<std::vector<Point>>{"more"}),
                   [](Point p, std::optional<std::vector<Point>> more) {
                     // Swaps x and y so that an answer merely echoing its input would fail. With x
                     // 1, y 2 and one entry in "more", x becomes 2 + 1 = 3 and y becomes 1.
                     Point out{.x = p.y, .y = p.x, .name = p.name};
                     if (more) out.x += static_cast<std::int64_t>(more->size());
                     return out;
                   });
  host.app().set_invoke_handler(commands.handler());
  host.start();

  EXPECT_EQ(host.call("mirror", R"({"point":{"x":1,"y":2,"name":"a"}})"), Answer::json(R"({"x":2,"y":1,"name":"a"})"));
  EXPECT_EQ(host.call("mirror", R"({"point":{"x":1,"y":2},"more":[{"x":0,"y":0}]})"),
            Answer::json(R"({"x":3,"y":1,"name":null})"));
  // A bad member is reported under the argument's name, `point`, and not under `x`.
  EXPECT_EQ(host.call("mirror", R"({"point":{"x":"one","y":2}})"),
            Answer::error(R"(invalid args `point` for command `mirror`: invalid type: string "one", expected i64)"));
}

}  // namespace
}  // namespace tolvex::host
