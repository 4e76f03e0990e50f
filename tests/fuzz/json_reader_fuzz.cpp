// AFL++ harness for the JSON reader: reads one input from standard input and
// feeds it to the value reader, a record reader over the text, the skipper,
// and (when it parses) the record reader over the value and the writer.
// A crash, sanitizer report or hang is a finding; errors are expected.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/demo_records.h"
#include "json/json.h"


namespace json = tolvex::json;

namespace {

void run_one(const std::string& text) {
  auto value = json::parse(text);
  auto user = json::from_text<demo::User>(text);
  auto shape = json::from_text<demo::Shape>(text);
  json::TextReader skipper(text);
  if (skipper.skip_value()) (void)skipper.finish();
  if (user) (void)json::to_text(*user);
  if (shape) (void)json::debug_text(*shape);
  if (!value) return;
  (void)json::from_value<demo::User>(*value);
  (void)json::from_value<demo::NumberOrString>(*value);
  auto again = json::parse(json::to_string(*value));
  if (!again || !(*again == *value)) std::abort();  // what reads must write back to the same value
}

}  // namespace

// Classic mode: one input per process (persistent mode needs the compiler
// plugin, which does not load here).
int main() {
  std::string text;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
  run_one(text);
  return 0;
}
