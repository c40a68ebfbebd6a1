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
      {"—", true, 0x2014, 3},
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
  const std::string all =
      "\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf"
      "\xe2\x81\x9f\xe3\x80\x80";
  EXPECT_EQ(trim_white_space(all + "x" + all), "x");
  EXPECT_EQ(trim_white_space(all), "");
  // Look-alikes that are not White_Space: zero-width space, BOM, em dash.
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx\xef\xbb\xbf"), "\xe2\x80\x8bx\xef\xbb\xbf");
  EXPECT_EQ(trim_white_space("x—"), "x—");
  EXPECT_TRUE(
      contains_white_space("a\xe3\x80\x80"
                           "b"));
  EXPECT_FALSE(
      contains_white_space("a\xe2\x80\x8b"
                           "b"));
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

TEST(ValidUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string R = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      // The Unicode Standard's own example of maximal subparts.
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xc0\xaf", R + R},                  // no lead byte can start an overlong
      {"\xe0\x80\xaf", R + R + R},          // E0 cannot take 80
      {"\xed\xa0\x80", R + R + R},          // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xf0\x9f\x93", R},                  // cut short at the end: one subpart
      {"\xe2\x80x", R + "x"},
      {"\xff\xfe", R + R},
      {"caf\xc3\xa9 — \xf0\x9f\x93\xa8", "caf\xc3\xa9 — \xf0\x9f\x93\xa8"},
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"0123456789abcdef\x80"
       "0123456789abcdef",
       "0123456789abcdef" + R + "0123456789abcdef"},
  };
  for (const auto& [raw, decoded] : cases) {
    EXPECT_EQ(to_valid_utf8(raw), decoded) << raw;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(raw))) << raw;
    EXPECT_EQ(is_valid_utf8(raw), raw == decoded) << raw;
    std::string in_place = raw;
    make_valid_utf8(in_place);
    EXPECT_EQ(in_place, decoded) << raw;
  }
}

TEST(ValidUtf8, EveryTwoByteSequenceComesOutValid) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string raw{static_cast<char>(a), static_cast<char>(b), 'z'};
      ASSERT_TRUE(is_valid_utf8(to_valid_utf8(raw))) << a << ' ' << b;
    }
  }
}

TEST(Blank, OnlyUnicodeWhiteSpaceIsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
  EXPECT_TRUE(is_blank("\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xc2\x85"));  // NBSP, ideographic space, LS, NEL
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // zero width space is not White_Space
  EXPECT_FALSE(is_blank("\xff"));
}

}  // namespace
}  // namespace ckiv::text
