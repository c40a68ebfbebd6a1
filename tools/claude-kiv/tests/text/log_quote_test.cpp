#include "text/log_quote.h"

#include <gtest/gtest.h>

namespace ckiv::text {
namespace {

TEST(LogQuote, EachLogKeepsItsWayOfWritingTheOtherControls) {
  struct Case {
    std::string_view in;
    Controls controls;
    std::string_view out;
  };
  const Case cases[] = {
      {"a\"b\\c\nd\re\tf", Controls::hex, R"("a\"b\\c\nd\re\tf")"},
      {"a\"b\\c\nd\re\tf", Controls::blank, R"("a\"b\\c\nd\re\tf")"},
      {"a\"b\\c\nd\re\tf", Controls::json, R"("a\"b\\c\nd\re\tf")"},
      {"x\x01y\x1b[31m\x7fz", Controls::hex, R"("x\x01y\x1b[31m\x7fz")"},
      {"x\x01y\x1b[31m\x7fz", Controls::blank, "\"x y [31m z\""},
      {"x\x01y\x1b[31m\x7fz", Controls::json, R"("x\u0001y\u001b[31m\u007fz")"},
      // Only the JSON form reads UTF-8: C1 escaped, bad bytes replaced.
      {"\xc2\x9b\xff\xc3\xa9", Controls::hex, "\"\xc2\x9b\xff\xc3\xa9\""},
      {"\xc2\x9b\xff\xc3\xa9", Controls::json, "\"\\u009b\xef\xbf\xbd\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(log_quoted(c.in, c.controls), c.out) << c.in;
}

TEST(LogQuote, ListJoinsQuotedValues) {
  // An empty list gives an empty string, not a pair of quotes.
  EXPECT_EQ(log_quoted_list({}), "");
  EXPECT_EQ(log_quoted_list({"a", "b\nc"}), R"("a", "b\nc")");
}

TEST(LogQuote, OneLineBlanksLineBreaks) { EXPECT_EQ(one_line("a\nb\r\nc"), "a b  c"); }

}  // namespace
}  // namespace ckiv::text
