#include "text/json_escape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace ckiv::text {
namespace {

// What a JSON reader makes of the escaped text placed between quotes.
std::string read_back(std::string_view escaped) {
  std::string quoted;
  quoted.reserve(escaped.size() + 2);
  quoted.append(1, '"').append(escaped).append(1, '"');
  // Parsing throws if the escaping left invalid JSON, which fails the calling test.
  return nlohmann::json::parse(quoted).get<std::string>();
}

TEST(JsonEscape, NamedEscapesAreExact) {
  EXPECT_EQ(json_escape(R"(say "hi")"), R"(say \"hi\")");
  EXPECT_EQ(json_escape("a\\b"), "a\\\\b");
  EXPECT_EQ(json_escape("a\nb"), "a\\nb");
  EXPECT_EQ(json_escape("a\tb\rc"), "a\\tb\\rc");
  EXPECT_EQ(json_escape("\\\"\n"), "\\\\\\\"\\n");  // inserted backslashes are not escaped again
  EXPECT_EQ(json_escape(""), "");
  EXPECT_EQ(json_escape("\n\n"), "\\n\\n");
}

TEST(JsonEscape, OtherControlsBecomeUnicodeEscapesAndNonAsciiStays) {
  EXPECT_EQ(json_escape(std::string("a\0b", 3)), "a\\u0000b");
  EXPECT_EQ(json_escape("\x1b[0m\x1f\b\f"), "\\u001b[0m\\u001f\\u0008\\u000c");
  // DEL and multibyte UTF-8 pass through without escaping.
  EXPECT_EQ(json_escape("\x7f caf\xc3\xa9 — \xf0\x9f\x93\xa8"), "\x7f caf\xc3\xa9 — \xf0\x9f\x93\xa8");
}

TEST(JsonEscape, EveryControlCharacterRoundTripsThroughAJsonReader) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  // A solidus is included; whatever form it takes, it must read back as itself.
  all += "\"\\/ plain";
  EXPECT_EQ(read_back(json_escape(all)), all);
}

TEST(JsonEscape, RandomMixedTextRoundTrips) {
  // Specials at every offset and run length, across the word-at-a-time scan's 8-byte steps.
  const std::vector<std::string> alphabet = {
      "a", "b", " ", "\"", "\\", "\n", "\t", "\r", "\x01", "\x1f", "\xc3\xa9", "—", "\xf0\x9f\x93\xa8", "xxxxxxxxxxxx"};
  // The fixed seed 7 makes all 2000 rounds identical on every run, so a failure reproduces.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const auto pieces = rng() % 40;
    for (unsigned i = 0; i < pieces; ++i) text += alphabet[rng() % alphabet.size()];
    const std::string escaped = json_escape(text);
    ASSERT_EQ(read_back(escaped), text) << escaped;
    // No byte of the output may be a raw control character below 0x20.
    for (unsigned char c : escaped) ASSERT_GE(c, 0x20);
  }
}

}  // namespace
}  // namespace ckiv::text
