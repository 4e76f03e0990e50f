// AFL++ harness for the MessagePack decoder: reads one input from standard
// input and decodes it. A crash, sanitizer report or hang is a finding;
// errors are expected, but whatever decodes must encode to a form that
// decodes and encodes to the same bytes again.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "msgpack/msgpack.h"

namespace msgpack = tolvex::msgpack;

int main() {
  std::string input;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.append(buf, n);
  auto value = msgpack::decode(input);
  if (!value) return 0;
  (void)value->find("audio");
  (void)value->integer();
  const std::string encoded = msgpack::encode(*value);
  auto again = msgpack::decode(encoded);
  if (!again || msgpack::encode(*again) != encoded) std::abort();
  return 0;
}
