/*
 * Runs a table of bodies through DecodeBody and compares either the decoded text or the exact
 * error message. The compressed bodies all come from one shared text, so those rows differ only in
 * coding name, framing, cap or truncation. An empty want_error marks a row that must succeed.
 */
#include "http/content_coding.h"

#include <string>

#include <gtest/gtest.h>

#include "http/compressed.h"

namespace zorn::http {
namespace {

TEST(ContentCodingTest, DecodesEachFramingAndRefusesTheRest) {
  // 40004 bytes, so a cap of text.size() - 1 must be reported as 40003.
  const std::string text = std::string(40000, 'a') + "tail";
  struct Case {
    const char* name;
    std::string coding, body;
    size_t cap;
    std::string want, want_error;
  };
  // A cap of 0 sets no limit: those rows still decode all 40004 bytes. Four 0xff bytes fit neither
  // deflate framing: zlib would read method 15 instead of 8, raw deflate the reserved block type
  // 3.
  const Case cases[] = {
      {"gzip", "gzip", Compressed(text, 16 + MAX_WBITS), 0, text, ""},
      {"x-gzip in capitals", "X-GZIP", Compressed(text, 16 + MAX_WBITS), 0, text, ""},
      {"deflate with zlib framing", "deflate", Compressed(text, MAX_WBITS), 0, text, ""},
      {"raw deflate", "deflate", Compressed(text, -MAX_WBITS), 0, text, ""},
      {"exactly at the cap", "gzip", Compressed(text, 16 + MAX_WBITS), text.size(), text, ""},
      {"over the cap", "gzip", Compressed(text, 16 + MAX_WBITS), text.size() - 1, "",
       "response body exceeds 40003 bytes"},
      {"cut short", "gzip", Compressed(text, 16 + MAX_WBITS).substr(0, 30), 0, "",
       "decoding the gzip response body: the data is corrupt or cut short"},
      {"not gzip at all", "gzip", "plain text", 0, "",
       "decoding the gzip response body: the data is corrupt or cut short"},
      {"deflate garbage", "deflate", std::string("\xff\xff\xff\xff", 4), 0, "",
       "decoding the deflate response body: the data is corrupt or cut short"},
      {"an unknown coding", "br", "x", 0, "", "unsupported Content-Encoding \"br\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDecodable(c.coding), c.coding != "br");
    auto decoded = DecodeBody(c.coding, c.body, c.cap);
    if (c.want_error.empty()) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
      EXPECT_EQ(*decoded, c.want);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().Text(), c.want_error);
    }
  }
  EXPECT_FALSE(IsDecodable("identity"));
  EXPECT_FALSE(IsDecodable(""));
}

}  // namespace
}  // namespace zorn::http
