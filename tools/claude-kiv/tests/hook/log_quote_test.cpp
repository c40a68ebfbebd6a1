// Log quoting of outside text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "text/log_quote.h"

namespace ckiv::hook {
namespace {

TEST(LogQuoted, EscapesWhatCouldBreakTheLine) {
  EXPECT_EQ(text::log_quoted(""), "\"\"");
  EXPECT_EQ(text::log_quoted("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\\tf\"");
}

TEST(LogQuoted, OutsideTextIsOneLineOfBoundedLength) {
  // ESC, BEL, VT, FF, DEL, NEL, the line and paragraph separators, a bad byte.
  EXPECT_EQ(text::log_quoted_prefix("\x1b[31m\a\v\f\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xff!", 100),
            "\"\\u001b[31m\\u0007\\u000b\\u000c\\u007f\\u0085\\u2028\\u2029\xef\xbf\xbd!\"");
  EXPECT_EQ(text::log_quoted_prefix("abcdef", 6), "\"abcdef\"");
  EXPECT_EQ(text::log_quoted_prefix("abcdef", 3), "\"abc\"\u2026 (6 bytes)");
  // Never cut inside a character.
  EXPECT_EQ(text::log_quoted_prefix("ab\xc3\xa9"
                                    "cd",
                                    3),
            "\"ab\"\u2026 (6 bytes)");
}

}  // namespace
}  // namespace ckiv::hook
