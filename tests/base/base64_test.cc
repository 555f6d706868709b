/*
 * Round-trips byte strings through the base64 encoder and decoder, covering all three padding
 * cases, and pins the error text for malformed input.
 */
#include "base/base64.h"

#include <vector>

#include <gtest/gtest.h>

namespace zorn::base {
namespace {

TEST(Base64Test, RoundTripsAndIgnoresLineBreaks) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d.ok()) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // The decoder skips CR and LF even in the middle of the input; what remains is Zm9vYmE=, which
  // is five bytes.
  auto d = Base64Decode("Zm9v\r\nYmE=\n");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "fooba");
}

TEST(Base64Test, InvalidInputNamesTheByte) {
  // Offsets count from zero. Zm9 ends without its padding, so the error names offset 3, one past
  // the last byte.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"}, {"Zm9", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},  {"Zm8=Zm8=", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto d = Base64Decode(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().Text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zorn::base
