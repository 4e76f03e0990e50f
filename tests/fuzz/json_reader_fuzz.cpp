// AFL++ harness for the JSON reader: reads one input from standard input and
// feeds it to the value reader, record readers over the text (demo records and
// stored records: capture state, queue items, user, settings, calendar
// meeting), the skipper, and (when it parses) the record readers over the
// value and the writer. A crash, sanitizer report or hang is a finding;
// errors are expected, but a record read from text must read the same from
// its value, and a calendar meeting must read back from its written form.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/demo_records.h"
#include "json/json.h"
#include "records/api_user.h"
#include "records/backend_session.h"
#include "records/capture_state.h"
#include "records/legacy_queue_item.h"
#include "records/queue_item.h"
#include "records/settings.h"

namespace json = tolvex::json;

namespace {

template <class T>
void run_record(const std::string& text, const tolvex::Result<json::Value>& value) {
  auto from_text = json::from_text<T>(text);
  if (!from_text) return;
  if (!value) std::abort();  // a record text is a JSON text
  auto from_value = json::from_value<T>(*value);
  if (!from_value || !(*from_value == *from_text)) std::abort();
  (void)json::to_text(*from_text);
  (void)json::debug_text(*from_text);
}

void run_one(const std::string& text) {
  auto value = json::parse(text);
  auto user = json::from_text<demo::User>(text);
  auto shape = json::from_text<demo::Shape>(text);
  json::TextReader skipper(text);
  if (skipper.skip_value()) (void)skipper.finish();
  if (user) (void)json::to_text(*user);
  if (shape) (void)json::debug_text(*shape);
  run_record<tolvex::records::CaptureState>(text, value);
  run_record<tolvex::records::QueueItem>(text, value);
  run_record<tolvex::records::LegacyQueueItem>(text, value);
  run_record<tolvex::records::ApiUser>(text, value);
  run_record<tolvex::records::PersistedAppSettings>(text, value);
  run_record<tolvex::records::UserEventGroup>(text, value);
  if (auto group = json::from_text<tolvex::records::UserEventGroup>(text)) {
    auto back = json::from_text<tolvex::records::UserEventGroup>(group->to_json_text());
    if (!back || !(*back == *group)) std::abort();  // dates included, whatever their year
  }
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
