// Unit tests of the local service's text helpers whose faults the
// integration tests would only show indirectly.
#include <gtest/gtest.h>

#include "text_util.h"

namespace tolvex::local_service {
namespace {

// Calls the text helpers directly, with no service running: multipart parsing, boundary
// extraction, path matching and base64. Malformed input is expected to come back as an empty or
// failed result, so a test checks the result before reading its value. The inputs sit at the edges
// of each format, such as content that resembles a delimiter or base64 without its padding.
TEST(MultipartTest, PartsKeepBinaryContentAndNames) {
  const std::string content("a\r\n--notit\r\n\0z", 14);
  const std::string body = "--XY\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk1\r\n"
                           "--XY\r\ncontent-disposition: form-data; name=\"file\"; filename=\"f.m4a\"\r\n"
                           "Content-Type: audio/mp4\r\n\r\n" + content + "\r\n--XY--\r\n";
  auto parts = parse_multipart(body, "XY");
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "key");
  EXPECT_EQ((*parts)[0].content, "k1");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename.value_or(""), "f.m4a");
  EXPECT_EQ((*parts)[1].content_type.value_or(""), "audio/mp4");
  EXPECT_EQ((*parts)[1].content, content);
}

TEST(MultipartTest, MalformedBodiesFail) {
  // In order: nothing at all, headers without the blank line that ends them, a part with no
  // closing delimiter, and text in front of the delimiter on the same line.
  for (const char* body : {"", "--XY\r\nno header end", "--XY\r\nA: b\r\n\r\nunterminated", "junk--XY--"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_multipart(body, "XY"));
  }
}

TEST(MultipartTest, BoundaryComesFromTheContentType) {
  // The leading dashes belong to the boundary itself; in a body the delimiter puts two more in
  // front of them.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----tolvexboundaryA").value_or(""), "----tolvexboundaryA");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"q q\"").value_or(""), "q q");
  EXPECT_FALSE(multipart_boundary("application/json"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
}

TEST(PathPatternTest, StarMatchesOneNonEmptySegment) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/sessions/*", "/sessions/abc", true},     {"/sessions/*", "/sessions/", false},
      {"/sessions/*", "/sessions/a/b", false},    {"/sessions/*", "/sessions", false},
      {"/sessions/*/audio/*", "/sessions/s/audio/3", true},
      {"/users/me", "/users/me", true},           {"/users/me", "/users/me/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    EXPECT_EQ(match_path(c.pattern, c.path).has_value(), c.matches);
  }
  // The captures come back in pattern order and percent-decoded, so `s%201` becomes `s 1`.
  EXPECT_EQ(match_path("/sessions/*/audio/*", "/sessions/s%201/audio/3"), (std::vector<std::string>{"s 1", "3"}));
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 260; ++n) {
    SCOPED_TRACE(n);
    // At this point `bytes` holds n bytes, from none up to 259. That covers each remainder modulo
    // three, and past 256 bytes each byte value as well.
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<char>(255 - n));
  }
  // A fixed value, because a round trip would also pass if both directions shared the same
  // mistake.
  EXPECT_EQ(base64_encode("ab"), "YWI=");
}

TEST(Base64Test, TakesTheStandardAlphabetWithOrWithoutPaddingAndRefusesTheRest) {
  const struct {
    const char* text;
    const char* bytes;
  } taken[] = {{"YWI=", "ab"}, {"YWI", "ab"}, {"YQ==", "a"}, {"YQ", "a"}, {"", ""}, {"+/8=", "\xfb\xff"}};
  for (const auto& c : taken) {
    SCOPED_TRACE(c.text);
    auto bytes = base64_decode(c.text);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.bytes);
  }
  // Another character (the URL-safe alphabet's, white space), padding before
  // the end, a lone last character, or unused bits set.
  for (const char* text : {"a*b=", "-_8=", "YW I=", "YQ==YQ==", "Y", "YR=="}) {
    SCOPED_TRACE(text);
    // For `YR==`, the two characters hold twelve bits: eight make `a`, and the four left over are
    // 0001. `YQ==` leaves 0000 and is accepted above.
    EXPECT_FALSE(base64_decode(text));
  }
}

}  // namespace
}  // namespace tolvex::local_service
