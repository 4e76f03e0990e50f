// Seeded random mutation of valid texts: whatever the input, reading answers
// with a value or an error and never crashes; what reads writes back and reads
// again to the same value. Runs under the sanitizers in CI.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/demo_records.h"
#include "json/json.h"

namespace json = tolvex::json;

namespace {

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> texts = {
      R"({"id":"u","billing_account":{"plan":"pro"},"email":"a@b.c","gdpr":true,"quota":-12,)"
      R"("workspace":{"k":[1,2.5,"x",null,true]},"optIn":false,"unknown":[[{"a":"\u00e9\ud83d\ude00"}]]})",
      R"(["u",["free"],null,false,9223372036854775807,[],true])",
      R"([0,-0,1e10,-1.5E-3,18446744073709551615,18446744073709551616,"\"\\\/\b\f\n\r\t"])",
      R"({"Circle":{"r":2.5}})",
      "\"Empty\"",
      "[[[[[[[[[[{\"a\":[[[[[]]]]]}]]]]]]]]]]",
      "{\"\xc3\xa9\":\"\xe2\x82\xac\xf0\x9f\x98\x80\"}",
  };
  return texts;
}

std::string mutate(std::string text, std::mt19937& rng) {
  static const std::string alphabet = "{}[]\":,\\-+.eE0123456789 \n\tnultrfasx\x01\x7f\xc3\xa9\xff\xed\xa0\xf4";
  // Returns an index from 0 to `n - 1`. `n` must not be 0, because `n - 1` would wrap to the
  // largest `std::size_t`.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    // `at` may equal the size, so that an insertion can append. Replacing and erasing therefore
    // check it again before touching a character.
    const std::size_t at = text.empty() ? 0 : pick(text.size() + 1);
    switch (pick(5)) {
      case 0:
        if (at < text.size()) text[at] = alphabet[pick(alphabet.size())];
        break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(alphabet.size())]); break;
      case 2:
        if (at < text.size()) text.erase(at, 1 + pick(3));
        break;
      case 3: {
        const std::size_t len = pick(16) + 1;
        // Repeats up to 16 characters in place, or the start of the text when `at` is the end;
        // `substr` clips the length and returns a copy, so inserting into `text` itself is fine.
        text.insert(at, text.substr(at < text.size() ? at : 0, len));
        break;
      }
      default: text.resize(at); break;
    }
  }
  return text;
}

TEST(ReaderMutation, NeverCrashesAndRoundTrips) {
  std::mt19937 rng(0x7013e5);
  int parsed = 0;
  for (int i = 0; i < 30000; ++i) {
    const auto& seed = seeds()[static_cast<std::size_t>(i) % seeds().size()];
    const std::string text = mutate(seed, rng);
    auto value = json::parse(text);
    auto user = json::from_text<demo::User>(text);
    auto shape = json::from_text<demo::Shape>(text);
    json::TextReader skipper(text);
    if (skipper.skip_value()) (void)skipper.finish();
    if (!value) {
      ASSERT_TRUE(value.error().message().find(" at line ") != std::string::npos) << value.error().message();
      continue;
    }
    ++parsed;
    (void)json::from_value<demo::User>(*value);
    (void)json::from_value<demo::Shape>(*value);
    const std::string written = json::to_string(*value);
    auto again = json::parse(written);
    ASSERT_TRUE(again) << written;
    ASSERT_EQ(*again, *value) << written;
    // An accepted text need not fit `demo::User`, so a failed typed read is no test failure; a
    // user that was read must be writable.
    if (user) {
      auto user_text = json::to_text(*user);
      ASSERT_TRUE(user_text);
    }
  }
  // Without this floor the test could pass with the round trip hardly exercised, since texts that
  // fail to parse leave the loop early.
  EXPECT_GT(parsed, 100);
}

}  // namespace
