/*
 * Tests classify_subcommand, which maps the first command-line word to a Subcommand. Each real
 * word maps to its own kind; a missing word, -h or --help maps to Help; and any other word maps to
 * Unknown carrying that word. The tests also check the printed form, how Subcommands compare for
 * equality, and that hook event names fall to Unknown while is_cc_hook_event still recognises
 * them.
 */
#include "cli/subcommand.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

#include "hook/dispatch.h"

namespace ckiv::cli {
namespace {

using Kind = Subcommand::Kind;

// Renders a Subcommand through its operator<< so it can be compared as text.
std::string printed(const Subcommand& sub) {
  std::ostringstream out;
  out << sub;
  return out.str();
}

TEST(Subcommand, EachRealWordIsItsOwnSubcommand) {
  const std::vector<std::pair<std::string_view, Kind>> cases = {
      {"digest", Kind::Digest},       {"echo-commune", Kind::EchoCommune}, {"history", Kind::History},
      {"psyche", Kind::Psyche},       {"post-update", Kind::PostUpdate},   {"translate", Kind::Translate},
      {"hook", Kind::Hook},           {"launch", Kind::Launch},            {"watch", Kind::Watch},
  };
  for (const auto& [word, kind] : cases) {
    EXPECT_EQ(classify_subcommand(word), (Subcommand{kind, {}})) << word;
  }
}

TEST(Subcommand, MissingWordAndHelpFlagsAreHelp) {
  const Subcommand help{Kind::Help, {}};
  EXPECT_EQ(classify_subcommand(std::nullopt), help);
  EXPECT_EQ(classify_subcommand("-h"), help);
  EXPECT_EQ(classify_subcommand("--help"), help);
}

TEST(Subcommand, AnyOtherWordIsUnknownCarryingTheWord) {
  // Near misses must never be routed to the subcommand they resemble.
  for (std::string_view word : {"digset", "Digest", " digest", "digest ", "dig", "help", "-help", "--h", "", "hook\n"}) {
    // Matching is exact: a different case, surrounding whitespace, a prefix, a typo or the bare
    // word help are all Unknown, and the word is kept byte for byte.
    EXPECT_EQ(classify_subcommand(word), (Subcommand{Kind::Unknown, std::string(word)})) << '"' << word << '"';
  }
}

TEST(Subcommand, HookEventNamesAreUnknownButRecognisedAsStaleDispatch) {
  // Every hook event name must both miss the subcommand table and pass is_cc_hook_event.
  for (std::string_view event : hook::CC_HOOK_EVENTS) {
    EXPECT_EQ(classify_subcommand(event), (Subcommand{Kind::Unknown, std::string(event)}));
    EXPECT_TRUE(hook::is_cc_hook_event(event)) << event << " must be recognised as a CC hook event";
  }
  // These two misses show that is_cc_hook_event does not accept every word.
  EXPECT_FALSE(hook::is_cc_hook_event("digset"));
  EXPECT_FALSE(hook::is_cc_hook_event("digest"));
}

TEST(Subcommand, PrintedFormIsTheVariantNameAndTheQuotedWord) {
  EXPECT_EQ(printed(classify_subcommand("digest")), "Digest");
  EXPECT_EQ(printed(classify_subcommand("echo-commune")), "EchoCommune");
  EXPECT_EQ(printed(classify_subcommand(std::nullopt)), "Help");
  EXPECT_EQ(printed(classify_subcommand("Stop")), "Unknown(\"Stop\")");
}

TEST(Subcommand, UnknownWordsCompareByText) {
  EXPECT_EQ(classify_subcommand("x"), classify_subcommand("x"));
  EXPECT_NE(classify_subcommand("x"), classify_subcommand("y"));
  EXPECT_NE(classify_subcommand("hook"), classify_subcommand("Hook"));
  // For Digest the carried text takes no part in equality, but a different kind never compares
  // equal, even when both texts are empty.
  EXPECT_EQ((Subcommand{Kind::Digest, "leftover"}), classify_subcommand("digest"));
  EXPECT_NE((Subcommand{Kind::Unknown, {}}), classify_subcommand("digest"));
}

}  // namespace
}  // namespace ckiv::cli
