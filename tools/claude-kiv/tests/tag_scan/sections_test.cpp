/*
 * Tests for the tag-section grammar. parse_tag_sections finds "@<ids body@>" sections in prose and
 * skips any whose opener or closer lies inside inline code or a fenced block; code_regions and
 * in_code expose those code spans. commune_body recognizes the commune marker only at the start of
 * a text, and TagSection has a printable debug form. The grammar table pins one edge case per row,
 * and a separate test runs megabyte-scale and degenerate input through the parser.
 */
#include "tag_scan/sections.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ckiv::tag_scan {
namespace {

using Sections = std::vector<TagSection>;

// One grammar row: a name printed on failure, the input text, and the sections expected, in order.
struct SectionCase {
  std::string name;
  std::string text;
  Sections expected;
};

// The ids run from the opener to the first white space, Unicode blanks included. Commas separate
// several targets, and an empty list (leading blank or only commas) drops the section. The first
// closer outside code ends it, and the body is trimmed of surrounding blanks.
TEST(ParseTagSections, Grammar) {
  const std::vector<SectionCase> cases = {
      {"one id, two words", "@<kiv01 hello there@>", {{{"kiv01"}, "hello there"}}},
      {"ids in written order", "@<ball-a,ball-b,ball-c go@>", {{{"ball-a", "ball-b", "ball-c"}, "go"}}},
      {"prose around two sections", "intro @<a one@> mid @<b two@> outro", {{{"a"}, "one"}, {{"b"}, "two"}}},
      {"line feed ends the ids, body keeps lines", "@<a\nline one\nline two\n@>", {{{"a"}, "line one\nline two"}}},
      {"no white space: empty body", "@<a,b@>", {{{"a", "b"}, ""}}},
      {"blank right after the opener", "@< no targets @>", {}},
      {"only commas", "@<,, @>", {}},
      {"names without markers", "ask kiv01 and kiv02 about it", {}},
      {"double at is plain", "@@kiv01 hi @@kiv02", {}},
      {"unclosed opener", "@<a never closed", {}},
      {"complete then unclosed", "@<a done@> then @<b open", {{{"a"}, "done"}}},
      {"first closer ends it", "@<a x @> y @>", {{{"a"}, "x"}}},
      {"nested opener is body", "@<a outer @<b inner@> tail@>", {{{"a"}, "outer @<b inner"}}},
      {"opener in inline code", "`@<a quoted@>` then @<b real@>", {{{"b"}, "real"}}},
      {"opener in fence", "```\n@<a quoted@>\n```\n@<b real@>", {{{"b"}, "real"}}},
      {"backticks kept in body", "@<a run `kiv send` now@>", {{{"a"}, "run `kiv send` now"}}},
      {"single unmatched backtick", "@<a it`s fine@>", {{{"a"}, "it`s fine"}}},
      {"fenced block inside the body",
       "@<a see\n```\n@> not a closer\n```\nend@>",
       {{{"a"}, "see\n```\n@> not a closer\n```\nend"}}},
      {"only closer in a span opened in the body", "@<a start `x @>` rest", {}},
      {"section right after a span", "`x`@<a hi@>", {{{"a"}, "hi"}}},
      {"blank after a comma turns the rest into body", "@<a, b hi@>", {{{"a"}, "b hi"}}},
      {"unicode blank ends the ids", "@<a\u00a0hi there\u3000@>", {{{"a"}, "hi there"}}},
      {"unclosed fence swallows the rest", "```\n@<a x@>", {}},
      {"two backticks are an empty span", "``@<a hi@>``", {{{"a"}, "hi"}}},
      {"invalid UTF-8 is an ordinary byte", "@<a\xff\xfe b@>", {{{"a\xff\xfe"}, "b"}}},
      {"empty text", "", {}},
  };
  // Each row's name is streamed into the failure message, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(parse_tag_sections(c.text), c.expected) << c.name;
}

TEST(ParseTagSections, CodeRegionsFollowTheFenceAndTickRules) {
  // Fences first in text order, then inline spans.
  const std::string text = "a `b` ```c``` `d";
  // In "a `b` ```c``` `d" the fence covers offsets 6 to 12 and is listed first, then the inline
  // span 2 to 4; the lone backtick at 14 opens nothing.
  EXPECT_EQ(code_regions(text), (std::vector<CodeRegion>{{6, 13}, {2, 5}}));
  EXPECT_TRUE(in_code(2, code_regions(text)));
  EXPECT_FALSE(in_code(5, code_regions(text)));   // ends are exclusive
  EXPECT_FALSE(in_code(14, code_regions(text)));  // after an unmatched tick: prose
  // An unclosed fence runs to the end of the text.
  EXPECT_EQ(code_regions("x```yz"), (std::vector<CodeRegion>{{1, 6}}));
}

TEST(ParseTagSections, HugeAndDegenerateInputStayLinear) {
  // 10 MB body, a million openers without closers, a million backticks.
  const std::string big = "@<a " + std::string(10u << 20, 'x') + "@>";
  const auto sections = parse_tag_sections(big);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].body.size(), 10u << 20);

  std::string openers;
  for (int i = 0; i < 1'000'000; ++i) openers += "@<";
  // Two million bytes of openers, none of them closed, must yield no section.
  EXPECT_TRUE(parse_tag_sections(openers).empty());

  // A million closers, each with a backtick before it, all behind one opener.
  std::string ticks = "@<a ";
  for (int i = 0; i < 1'000'000; ++i) ticks += "`@>";
  EXPECT_EQ(parse_tag_sections(ticks).size(), 1u);  // the second "@>" stands between two tick pairs: outside code
}

TEST(CommuneBody, MarkerOnlyAtTheStart) {
  // The marker must be the first non-blank text. Blanks after it are dropped, but the body keeps
  // its trailing blanks and later lines, as "body  \n" shows.
  EXPECT_EQ(commune_body(">>commune<<\nstatus done"), "status done");
  EXPECT_EQ(commune_body("\n  >>commune<<   body  \n"), "body  \n");
  EXPECT_EQ(commune_body(">>commune<<\nnote\n!!checkpoint!!"), "note\n!!checkpoint!!");
  // A marker later in the text or in another letter case does not count, and empty text gives no
  // commune.
  EXPECT_EQ(commune_body("some text >>commune<< not a commune"), std::nullopt);
  EXPECT_EQ(commune_body(">>COMMUNE<< x"), std::nullopt);
  EXPECT_EQ(commune_body(""), std::nullopt);
}

TEST(TagSection, DebugFormNamesTheFields) {
  std::ostringstream out;
  // The stream form quotes each target and the body, in field order.
  out << TagSection{{"a", "b"}, "hi"};
  EXPECT_EQ(out.str(), R"(TagSection { targets: ["a", "b"], body: "hi" })");
}

}  // namespace
}  // namespace ckiv::tag_scan
