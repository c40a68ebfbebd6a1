/*
 * Tests for stream_tail, which turns captured output into one bounded line for messages. Empty or
 * all-blank input becomes "<EMPTY>", line breaks and blanks around them collapse to single spaces,
 * invalid bytes become U+FFFD, and text over the byte cap keeps its end behind a leading ellipsis.
 */
#include "text/stream_tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ckiv::text {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Holds a middle dot as raw UTF-8, so the test shows that multibyte text under the cap passes
// through unchanged.
const std::string SPEND =
    "You've hit your monthly spend limit \xC2\xB7 raise it at https://console.anthropic.com/settings/limits";

TEST(StreamTail, TailsAreOneBoundedLine) {
  EXPECT_EQ(stream_tail("", 500), "<EMPTY>");
  EXPECT_EQ(stream_tail("  \n\t \r\n", 500), "<EMPTY>");
  EXPECT_EQ(stream_tail("first line\n  second line\r\n\tthird", 500), "first line second line third");
  EXPECT_EQ(stream_tail("short", 500), "short");
  auto tail = stream_tail(std::string(2000, 'x') + "DECISIVE-LAST-WORDS", 50);
  EXPECT_THAT(tail, StartsWith("\xE2\x80\xA6"));
  EXPECT_THAT(tail, EndsWith("DECISIVE-LAST-WORDS"));
  // The cap of 50 bounds only the kept end; the three-byte ellipsis brings the total to at most
  // 53.
  EXPECT_LE(tail.size(), 53u);
  // With a cap of zero, none of the text remains, only the ellipsis.
  EXPECT_EQ(stream_tail("abc", 0), "\xE2\x80\xA6");
  EXPECT_EQ(stream_tail(SPEND, 500), SPEND);
  EXPECT_EQ(stream_tail("bad \xff byte", 500), "bad \xEF\xBF\xBD byte");
}

TEST(StreamTail, TailsNeverSplitACharacter) {
  std::string e_acute;
  for (int i = 0; i < 400; ++i) e_acute += "\xC3\xA9";
  for (std::size_t cap : {1u, 7u, 51u, 99u, 501u}) {
    const std::string whole = stream_tail(e_acute, cap);
    std::string_view tail = whole;
    if (tail.starts_with("\xE2\x80\xA6")) tail.remove_prefix(3);
    // Without the ellipsis, the tail must be made of whole two-byte é characters and stay within
    // the cap; for a cap of 1 that leaves none at all.
    ASSERT_EQ(tail.size() % 2, 0u) << cap;
    for (std::size_t i = 0; i < tail.size(); i += 2) EXPECT_EQ(tail.substr(i, 2), "\xC3\xA9") << cap;
    EXPECT_LE(tail.size(), cap) << cap;
  }
}

}  // namespace
}  // namespace ckiv::text
