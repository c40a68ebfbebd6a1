/*
 * Checks Args::parse, which turns the psyche flags into Args (id, session id and mind-file path)
 * or into an error string.
 */
#include "psyche/args.h"

#include <gtest/gtest.h>

#include <vector>

namespace ckiv::psyche {
namespace {

tl::expected<Args, std::string> parse(std::vector<std::string_view> words) { return Args::parse(words); }

TEST(PsycheArgs, FlagsInAnyOrderAndTheLaterRepeatWins) {
  // Args compares in the order id, session id, context file, whatever order the flags came in.
  EXPECT_EQ(parse({"--session-id", "S", "--id", "I", "--psyche-context-file", "/p/mind"}), (Args{"I", "S", "/p/mind"}));
  // A value is the next word whatever it looks like.
  EXPECT_EQ(parse({"--id", "--odd", "--session-id", "", "--psyche-context-file", "m", "--id", "J"}),
            (Args{"J", "", "m"}));
}

TEST(PsycheArgs, Errors) {
  struct Case {
    std::vector<std::string_view> words;
    std::string error;
  };
  // Missing flags are reported in the order --id, --session-id, --psyche-context-file. An unknown
  // word is reported even when all three flags are present, and -h and --help get no special
  // handling.
  const Case cases[] = {
      {{}, "missing --id"},
      {{"--session-id", "S", "--psyche-context-file", "m"}, "missing --id"},
      {{"--id", "I", "--psyche-context-file", "m"}, "missing --session-id"},
      {{"--id", "I", "--session-id", "S"}, "missing --psyche-context-file"},
      {{"--id", "I", "--session-id", "S", "--psyche-context-file", "m", "--bogus", "x"}, "unknown arg: --bogus"},
      {{"--bogus"}, "unknown arg: --bogus"},
      {{"-h"}, "unknown arg: -h"},
      {{"--help"}, "unknown arg: --help"},
      {{"--id", "I", "--session-id"}, "--session-id expects a value"},
      {{"--id"}, "--id expects a value"},
      {{"--id", "I", "--session-id", "S", "--psyche-context-file"}, "--psyche-context-file expects a value"},
  };
  for (const auto& c : cases) {
    auto parsed = Args::parse(c.words);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace ckiv::psyche
