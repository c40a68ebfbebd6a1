/*
 * Covers the history subcommand's argument parsing, the filtering of placeholder config dirs, and
 * the transcript search on roots that do not exist.
 */
#include "history/history.h"

#include <gtest/gtest.h>

// The runs of the real binary are beside digest's, in tests/digest/command_test.cpp.

namespace ckiv::history {
namespace {

// Turns a braced list into the vector that parse_args takes.
std::vector<std::string_view> words(std::initializer_list<std::string_view> list) { return list; }

TEST(HistoryArgs, ParsesFlagsInAnyOrder) {
  // Flag order does not matter; Args holds the session first, then the config dir.
  EXPECT_EQ(std::get<Args>(parse_args(words({"--config-dir", "/cfg", "--session", "S"})).value()), (Args{"S", "/cfg"}));
  EXPECT_EQ(std::get<Args>(parse_args(words({"--session", "S", "--config-dir", "/cfg"})).value()), (Args{"S", "/cfg"}));
  EXPECT_EQ(parse_args(words({"--session", "S", "--bogus", "x"})), tl::unexpected<std::string>("unknown arg: --bogus"));
  EXPECT_EQ(parse_args(words({"--in", "/p"})), tl::unexpected<std::string>("unknown arg: --in"));
  EXPECT_TRUE(std::holds_alternative<HelpAsked>(parse_args(words({"-h"})).value()));
}

TEST(HistoryArgs, PlaceholderConfigDirCountsAsNone) {
  EXPECT_FALSE(usable_config_dir("{CLAUDE_CONFIG_DIR}"));
  // A value in braces is treated as an unfilled placeholder even after leading spaces, while an
  // empty string is kept as given.
  EXPECT_FALSE(usable_config_dir("  {x}"));
  EXPECT_EQ(usable_config_dir("/real/dir"), "/real/dir");
  EXPECT_EQ(usable_config_dir(""), "");
  EXPECT_FALSE(usable_config_dir(std::nullopt));
}

TEST(HistoryLocate, MissingRootFindsNothing) {
  EXPECT_FALSE(locate_history_transcript("s", "/definitely/not/here", std::nullopt, "/nowhere"));
}

}  // namespace
}  // namespace ckiv::history
