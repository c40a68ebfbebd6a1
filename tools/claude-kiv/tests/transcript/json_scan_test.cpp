/*
 * Checks the JSON scanner against nlohmann::json and checks JsonView member lookups against a
 * parsed document. is_json_text must accept exactly the texts a non-throwing nlohmann parse
 * accepts, both for a fixed list of edge cases and for randomly damaged lines from a sample
 * transcript. The nesting bound, the span returned by scan_json_value, and JsonView's reads of
 * members, elements and raw slices are each checked against known answers.
 */
#include "transcript/json_scan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace ckiv::transcript {
namespace {

using nlohmann::json;

// Passing a null callback and false for exceptions makes a failed parse return a discarded value
// instead of throwing, so acceptance is just "not discarded".
bool nlohmann_accepts(std::string_view text) { return !json::parse(text, nullptr, false).is_discarded(); }

// The fast validator must agree with a real parse on every text, or counts
// and records would drift from what a parsed document says.
TEST(JsonScan, AgreesWithAParsedDocument) {
  // The cases cover leading zeros, bare signs and dots, exponents past the double range, near-miss
  // literals, trailing and leading commas, text after the value, paired and lone surrogate
  // escapes, short escapes, raw control characters inside strings, malformed UTF-8 byte sequences,
  // a full and a partial byte-order mark, and empty or blank input.
  const std::vector<std::string> cases = {
      "{}",
      "[]",
      "  {\"a\":1}  ",
      "{\"a\":[1,2,{\"b\":null}],\"c\":true,\"d\":false}",
      "\"x\"",
      "0",
      "-0",
      "1.5e3",
      "-1E-2",
      "123456789012345678901234567890",
      "1e400",
      "-1e400",
      "1e-400",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "tru",
      "true",
      "truex",
      "nul",
      "null",
      "{\"a\" 1}",
      "{\"a\":}",
      "{,}",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "[1 2]",
      "{} {}",
      "{}x",
      "\"\\u00e9\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83dx\"",
      "\"\\ud83d\\u0041\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"a\tb\"",
      "\"a\nb\"",
      "\"\xC3\xA9\"",
      "\"\xC3\"",
      "\"\xFF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"\xE0\x80\xAF\"",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      "",
      "   ",
      "\"unterminated",
      "{\"a\":\"b\\\"\"}",
      "[[[[]]]]",
      "{\"a\":{\"b\":{\"c\":[]}}}",
      "\"\\/\"",
      "1 ",
      "\r\n{}\t",
      "[1e308]",
      "[1.7976931348623157e309]",
      "[-]",
      "[0.0e+0]",
  };
  // Streaming the text into the failure message shows which case disagreed.
  for (const auto& text : cases) {
    EXPECT_EQ(is_json_text(text), nlohmann_accepts(text)) << text;
  }
}

TEST(JsonScan, AgreesOnMutatedRealRecords) {
  std::ifstream in(CLAUDE_KIV_SAMPLES_DIR "/transcripts/interactive-resumed-permission-denied.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  // A fixed seed makes every round, and so any failure, reproducible.
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\",:\\u0aZ \t-.e+\x80\xC3\xFF";
  for (int round = 0; round < 3000; ++round) {
    // This starts as a 400 to 799 byte prefix of a random line, which usually cuts a record in the
    // middle of a value.
    std::string text = lines[rng() % lines.size()].substr(0, 400 + rng() % 400);
    // Only rounds where round % 3 == 0 keep the cut prefix; the other two in three replace it with
    // a whole line.
    if (round % 3 != 0) {
      // Keep a whole record for most rounds so that valid texts are exercised too.
      text = lines[rng() % lines.size()];
      // A whole line longer than 4000 bytes skips the round entirely, including its edits and its
      // check.
      if (text.size() > 4000) continue;
    }
    // Each round makes 0, 1 or 2 single-byte substitutions from the alphabet, which mixes JSON
    // structure characters with bytes that make the UTF-8 invalid.
    const int edits = static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !text.empty(); ++k) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    // ASSERT stops at the first disagreement, so the log shows a single offending text instead of
    // thousands.
    ASSERT_EQ(is_json_text(text), nlohmann_accepts(text)) << text;
  }
}

TEST(JsonScan, RefusesNestingBeyondTheBound) {
  // Exactly MAX_JSON_DEPTH nested arrays are accepted, and one more level is refused.
  const std::string deep = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
  EXPECT_TRUE(is_json_text(deep));
  const std::string deeper = "[" + deep + "]";
  EXPECT_FALSE(is_json_text(deeper));
  // A mebibyte of unclosed brackets is both unterminated and far past the bound, and it must come
  // back false.
  EXPECT_FALSE(is_json_text(std::string(1 << 20, '[')));
}

TEST(JsonScan, FirstValueIgnoresWhatFollows) {
  const auto span = scan_json_value("  {\"a\":1}\nDIGEST: ep version=6");
  ASSERT_TRUE(span);
  // The span skips the two leading spaces; end is exclusive, 2 plus the seven bytes of {"a":1}
  // giving 9.
  EXPECT_EQ(span->begin, 2u);
  EXPECT_EQ(span->end, 9u);
  EXPECT_FALSE(scan_json_value("not json"));
}

TEST(JsonView, ReadsMembersAsAParsedDocumentDoes) {
  const std::string text =
      R"({"type":"user","t\u0079pe":"assistant","n":-1.5e2,"s":"a\"b\\c\u00e9\ud83d\ude00\n","arr":[1,"x",{"k":[]}],"b":false,"z":null})";
  ASSERT_TRUE(is_json_text(text));
  JsonView view(text);
  const auto doc = json::parse(text);
  EXPECT_EQ(view.string_at("type"), doc["type"].get<std::string>());  // the escaped duplicate wins
  EXPECT_EQ(view.string_at("s"), doc["s"].get<std::string>());
  EXPECT_EQ(view.get("n")->kind(), JsonView::Kind::Number);
  EXPECT_EQ(view.get("n")->to_json(), doc["n"]);
  EXPECT_EQ(view.get("b")->boolean(), false);
  EXPECT_EQ(view.get("z")->kind(), JsonView::Kind::Null);
  EXPECT_FALSE(view.get("missing"));
  // get on an array yields nothing, because member lookup applies only to objects.
  EXPECT_FALSE(view.get("arr")->get("k"));
  std::vector<std::string> raws;
  view.get("arr")->for_each_element([&](JsonView item) { raws.emplace_back(item.raw()); });
  EXPECT_EQ(raws, (std::vector<std::string>{"1", "\"x\"", "{\"k\":[]}"}));
  std::vector<std::string> keys;
  view.for_each_member([&](std::string_view key, JsonView) { keys.emplace_back(key); });
  // Seven keys are visited, the duplicated "type" twice, although the parsed document keeps only
  // six members.
  EXPECT_EQ(keys.size(), 7u);
}

TEST(JsonView, WalksWhitespaceAndNestedStrings) {
  // The strings "]}" and "{[" check that brackets inside strings do not end or open a container
  // during the walk.
  const std::string text = " { \"a\" : [ \"]}\" , { \"b\" : \"{[\" } ] , \"c\" : 2 } ";
  const auto span = scan_json_value(text);
  ASSERT_TRUE(span);
  // The view is built over the exact slice the scan found, with the surrounding blanks removed.
  JsonView view(std::string_view(text).substr(span->begin, span->end - span->begin));
  EXPECT_EQ(view.get("c")->raw(), "2");
  int count = 0;
  view.get("a")->for_each_element([&](JsonView) { ++count; });
  // The array holds two elements, a string and an object, and neither is split by the brackets
  // inside its strings.
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace ckiv::transcript
