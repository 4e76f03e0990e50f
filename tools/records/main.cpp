// tolvex-records [--debug] [--value] <name> | --list | --help
//
// Reads all of standard input as one JSON text and reads the record <name>
// from it. Success: the written form (compact JSON) or, with --debug, the
// debug text, and a line feed on standard output; exit 0. A reading error
// (syntax included): the reader's message on standard error; exit 1. With
// --value the text is first parsed into a JSON value by the strict reader and
// the record is read from that value, as the stores do; it combines with
// --debug. Usage errors: exit 2.
//
// Like the program, the tool takes the current time from the real clock (a
// queue error given as plain text is stamped with it) and the profile folder
// from $HOME (the default recording location).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "entry.h"
#include "json/reader.h"
#include "platform/paths.h"
#include "platform/record_sources.h"

namespace {

constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage: tolvex-records [--debug] [--value] <name>\n"
    "       tolvex-records --list\n"
    "       tolvex-records --help\n";

constexpr std::string_view kHelpText =
    "Reads one JSON text from standard input as the record <name> and prints its\n"
    "written form (compact JSON), or its debug text with --debug.\n"
    "\n"
    "  --debug   print the debug text (as log lines show the record)\n"
    "  --value   parse the text into a JSON value first and read the record from\n"
    "            that value, as the stores do (reading errors carry no position)\n"
    "  --list    print the record names, one a line\n"
    "  --help    print this text\n"
    "\n"
    "Exit status: 0 success, 1 the record does not read (the reader's message on\n"
    "standard error), 2 usage error.\n";

int usage(std::string_view why) {
  std::cerr << "tolvex-records: " << why << "\n" << kUsageText;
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
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsageText << "\n" << kHelpText;
      return 0;
    }
    if (arg == "--debug") {
      debug = true;
    } else if (arg == "--value") {
      value = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg.starts_with("-")) {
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
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
  if (it == entries.end()) return usage("unknown record name " + name + " (see --list)");

  auto folders = tolvex::platform::process_folders();
  if (!folders) {
    std::cerr << "tolvex-records: " << folders.error().message() << "\n";
    return kUsage;
  }
  tolvex::platform::install_record_sources(folders->profile);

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
    out = debug ? it->debug_from_value(*parsed) : it->write_from_value(*parsed);
  } else {
    out = debug ? it->debug_from_text(text) : it->write_from_text(text);
  }
  if (!out) {
    std::cerr << out.error().message() << "\n";
    return 1;
  }
  std::cout << *out << "\n";
  return 0;
}
