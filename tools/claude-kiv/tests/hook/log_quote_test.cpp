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

}  // namespace
}  // namespace ckiv::hook
