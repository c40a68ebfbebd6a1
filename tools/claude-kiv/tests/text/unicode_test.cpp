#include "text/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace ckiv::text {
namespace {

TEST(Utf8, DecodesValidAndRejectsMalformedOneByteAtATime) {
  struct Case {
    std::string text;
    bool valid;
    char32_t code;
    std::size_t len;
  };
  const Case cases[] = {
      {"a", true, U'a', 1},
      {"\xc3\xa9", true, 0xE9, 2},
      {"\xe2\x80\x94", true, 0x2014, 3},
      {"\xf0\x9f\x93\xa8", true, 0x1F4E8, 4},
      {"\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},
      {"\xc0\xaf", false, 0, 1},          // overlong '/'
      {"\xe0\x80\xaf", false, 0, 1},      // overlong
      {"\xed\xa0\x80", false, 0, 1},      // surrogate
      {"\xf4\x90\x80\x80", false, 0, 1},  // past U+10FFFF
      {"\x80", false, 0, 1},
      {"\xff", false, 0, 1},
      {"\xe2\x80", false, 0, 1},  // cut short
      {"\xe2\x28\xa1", false, 0, 1},
  };
  for (const auto& c : cases) {
    const auto got = decode_utf8(c.text, 0);
    EXPECT_EQ(got.valid, c.valid) << c.text;
    EXPECT_EQ(got.len, c.len) << c.text;
    if (c.valid) {
      EXPECT_EQ(got.code, c.code) << c.text;
    }
  }
}

TEST(WhiteSpace, UnicodeSetAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r x y \r\n"), "x y");
  // NEL, NBSP, ogham, en quad, hair space, line and paragraph separators, narrow NBSP, math space, ideographic.
  const std::string all = "\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf"
                          "\xe2\x81\x9f\xe3\x80\x80";
  EXPECT_EQ(trim_white_space(all + "x" + all), "x");
  EXPECT_EQ(trim_white_space(all), "");
  // Look-alikes that are not White_Space: zero-width space, BOM, em dash.
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx\xef\xbb\xbf"), "\xe2\x80\x8bx\xef\xbb\xbf");
  EXPECT_EQ(trim_white_space("x\xe2\x80\x94"), "x\xe2\x80\x94");
  EXPECT_TRUE(contains_white_space("a\xe3\x80\x80" "b"));
  EXPECT_FALSE(contains_white_space("a\xe2\x80\x8b" "b"));
}

TEST(WhiteSpace, MalformedBytesAreKeptAndNeverReadPastTheText) {
  EXPECT_EQ(trim_white_space("\x80\x80\x80\x80 x"), "\x80\x80\x80\x80 x");
  EXPECT_EQ(trim_white_space(" x\x80\x80\x80\x80"), "x\x80\x80\x80\x80");
  EXPECT_EQ(trim_white_space(" x\xa0"), "x\xa0");  // a lone continuation byte is not NBSP
  EXPECT_EQ(trim_white_space("\xc2"), "\xc2");
  EXPECT_EQ(trim_white_space("\xe3\x80"), "\xe3\x80");
  // A cut character right before a real space: only the space goes.
  EXPECT_EQ(trim_white_space_end("x\xe3\x80 "), "x\xe3\x80");
}

}  // namespace
}  // namespace ckiv::text
