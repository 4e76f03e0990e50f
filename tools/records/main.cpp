// tolvex-records [--debug] [--value] <name> | --list
//
// Reads all of standard input as one JSON text and reads the record <name>
// from it. Success: the written form (compact JSON) or, with --debug, the
// debug text, and a line feed on standard output; exit 0. A reading error
// (syntax included): the reader's message on standard error; exit 1. With
// --value the text is first parsed into a JSON value by the strict reader and
// the record is read from that value, as the stores do. Usage errors: exit 2.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "entry.h"
#include "json/reader.h"

namespace {

constexpr int kUsage = 2;

int usage(std::string_view why) {
  std::cerr << "tolvex-records: " << why << "\n"
            << "usage: tolvex-records [--debug] [--value] <name>\n"
            << "       tolvex-records --list\n";
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvex::records_tool::Entry;
  std::vector<Entry> entries = tolvex::records_tool::entries_a();
  for (auto& e : tolvex::records_tool::entries_b()) entries.push_back(std::move(e));

  bool debug = false;
  bool value = false;
  bool list = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--debug") {
      debug = true;
    } else if (arg == "--value") {
      value = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg.starts_with("--")) {
      return usage("unknown option " + std::string(arg));
    } else if (name.empty()) {
      name = arg;
    } else {
      return usage("more than one record name");
    }
  }

  if (list) {
    if (debug || value || !name.empty()) return usage("--list takes nothing else");
    for (const auto& e : entries) std::cout << e.name << "\n";
    return 0;
  }
  if (name.empty()) return usage("no record name");
  if (debug && value) return usage("--debug and --value cannot be combined");
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
  if (it == entries.end()) return usage("unknown record name " + name + " (see --list)");

  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) text.append(buf, n);

  tolvex::Result<std::string> out;
  if (value) {
    auto parsed = tolvex::json::parse(text);
    if (!parsed) {
      std::cerr << parsed.error().message() << "\n";
      return 1;
    }
    out = it->write_from_value(*parsed);
  } else if (debug) {
    out = it->debug_from_text(text);
  } else {
    out = it->write_from_text(text);
  }
  if (!out) {
    std::cerr << out.error().message() << "\n";
    return 1;
  }
  std::cout << *out << "\n";
  return 0;
}
