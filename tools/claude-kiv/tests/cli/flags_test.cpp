#include "cli/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ckiv::cli {
namespace {

using Why = tl::unexpected<std::string>;

tl::expected<void, std::string> refuse_zero(std::string_view word) {
  if (word == "0") return Why("--n expects more than 0, not 0");
  return {};
}

// One command line: --id (required), --name, --n (refuses "0") and the --once switch.
struct Line {
  std::optional<std::string> id, name, n;
  bool once = false;

  tl::expected<FlagsRead, std::string> parse(const std::vector<std::string_view>& words, FlagRules rules) {
    const Flag flags[] = {
        {.name = "--id", .value = &id, .required = true},
        {.name = "--name", .value = &name},
        {.name = "--n", .value = &n, .check = refuse_zero},
        {.name = "--once", .on = &once},
    };
    return parse_flags(words, flags, rules);
  }
};

constexpr FlagRules RUNNER{};
constexpr FlagRules NOTED{.help = HelpWords::Noted};
constexpr FlagRules SESSION{HelpWords::Stop, FlagAtEnd::Absent};

struct Case {
  std::vector<std::string_view> words;
  FlagRules rules;
  tl::expected<FlagsRead, std::string> read;
  std::optional<std::string> id = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  bool once = false;
};

TEST(Flags, ReadAgainstTheTable) {
  const std::vector<Case> cases = {
      // Values in any order; a value is the next word whatever it looks like; the later repeat wins.
      {{"--name", "N", "--id", "I"}, RUNNER, FlagsRead::Parsed, "I", "N"},
      {{"--id", "--name", "--name", "", "--id", "J"}, RUNNER, FlagsRead::Parsed, "J", ""},
      {{"--id", "-h"}, RUNNER, FlagsRead::Parsed, "-h"},
      {{"--once", "--id", "I", "--once"}, RUNNER, FlagsRead::Parsed, "I", std::nullopt, true},
      // Errors: the first unknown word stops the parse; a value flag given last; a refusal as it is read.
      {{"--id", "I", "--bogus", "x"}, RUNNER, Why("unknown arg: --bogus"), "I"},
      {{"--bogus", "--id"}, RUNNER, Why("unknown arg: --bogus")},
      {{"--id"}, RUNNER, Why("--id expects a value")},
      {{"--id", "I", "--name"}, RUNNER, Why("--name expects a value"), "I"},
      {{"--n", "0", "--bogus"}, RUNNER, Why("--n expects more than 0, not 0")},
      {{"--bogus", "--n", "0"}, RUNNER, Why("unknown arg: --bogus")},
      {{"--n", "0", "--n", "1", "--id", "I"}, RUNNER, Why("--n expects more than 0, not 0")},
      // A required flag is asked for after the whole line was read.
      {{}, RUNNER, Why("missing --id")},
      {{"--name", "N", "--once"}, RUNNER, Why("missing --id"), std::nullopt, "N", true},
      // Help words: unknown to a runner; noted (the rest still read) or the end of the parse.
      {{"-h"}, RUNNER, Why("unknown arg: -h")},
      {{"--help", "--id", "x"}, RUNNER, Why("unknown arg: --help")},
      {{"--help"}, NOTED, FlagsRead::HelpAsked},
      {{"-h", "--id", "I"}, NOTED, FlagsRead::HelpAsked, "I"},
      {{"--help", "--bogus"}, NOTED, Why("unknown arg: --bogus")},
      {{"-h", "--name"}, NOTED, Why("--name expects a value")},
      {{"--help", "--bogus"}, SESSION, FlagsRead::HelpAsked},
      {{"--bogus", "--help"}, SESSION, Why("unknown arg: --bogus")},
      {{"--id", "-h", "--id", "t"}, SESSION, FlagsRead::Parsed, "t"},
      // A value flag given last is left absent, even after an earlier value.
      {{"--id", "I", "--name"}, SESSION, FlagsRead::Parsed, "I"},
      {{"--name", "N", "--id", "I", "--name"}, SESSION, FlagsRead::Parsed, "I"},
      {{"--id", "I", "--id"}, SESSION, Why("missing --id")},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto word : c.words) shown += std::string(word) + " ";
    Line line;
    EXPECT_EQ(line.parse(c.words, c.rules), c.read) << shown;
    EXPECT_EQ(line.id, c.id) << shown;
    EXPECT_EQ(line.name, c.name) << shown;
    EXPECT_EQ(line.once, c.once) << shown;
  }
}

TEST(Flags, TheFirstMissingFlagInTableOrderIsNamed) {
  std::optional<std::string> a, b, c;
  const Flag flags[] = {
      {.name = "--a", .value = &a, .required = true},
      {.name = "--b", .value = &b, .required = true},
      {.name = "--c", .value = &c, .required = true},
  };
  const std::vector<std::string_view> only_c = {"--c", "3"};
  EXPECT_EQ(parse_flags(only_c, flags), Why("missing --a"));
  const std::vector<std::string_view> a_and_c = {"--c", "3", "--a", "1"};
  EXPECT_EQ(parse_flags(a_and_c, flags), Why("missing --b"));
}

}  // namespace
}  // namespace ckiv::cli
