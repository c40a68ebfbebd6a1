/*
 * Exercises brief assembly. assemble_perch and assemble_noperch wrap given pieces in fixed tags,
 * while perch_brief, noperch_brief and resume_brief first fetch their pieces from the core through
 * the test host. As the expected briefs show, keyed_core answers an unlisted get-string key with
 * the key name in brackets. Each expectation therefore reveals which keys were asked, in what
 * order, and where each answer landed. has_peers, is_subagent and append_resume are checked as
 * plain string rules.
 */
#include "hook/briefs.h"

#include <gtest/gtest.h>

#include "hook/ambient.h"
#include "hook/events/session_start_fixtures.h"

namespace ckiv::hook {
namespace {

using testing::keyed_core;
using testing::TestHost;

// The layout is the tag with its id, then identity, messaging and roster separated by blank lines;
// 90 bytes pins the whole block. Every {id} in the identity piece is replaced, and the other
// pieces are left as given.
TEST(Briefs, AssemblePerchIsTheExactBlockAndSubstitutesOnlyTheIdentity) {
  const auto brief = assemble_perch("cc-12", "you are {id}.", "send body", "roster line");
  EXPECT_EQ(brief,
            "<kivc-active-perch id=\"cc-12\">\nyou are cc-12.\n\nsend body\n\nroster line\n</kivc-active-perch>");
  EXPECT_EQ(brief.size(), 90u);

  const auto twice = assemble_perch("kit", "a {id} b {id}", "m {id}", "l {id}");
  EXPECT_NE(twice.find("a kit b kit"), std::string::npos);
  EXPECT_NE(twice.find("\n\nm {id}\n\nl {id}\n"), std::string::npos) << "only the identity text is substituted";

  // Inserted text is never scanned again.
  EXPECT_EQ(assemble_perch("{", "{id}id}", "", ""), "<kivc-active-perch id=\"{\">\n{id}\n\n\n\n\n</kivc-active-perch>");
}

TEST(Briefs, AssembleNoperchIsTheExactReachBlock) {
  EXPECT_EQ(assemble_noperch("ring body", "roster line"), "<kivc-reach>\nring body\n\nroster line\n</kivc-reach>");
  EXPECT_EQ(assemble_noperch("", ""), "<kivc-reach>\n\n\n\n</kivc-reach>");
}

// The first non-blank line serves as the header, and any later non-blank line is a row. CRLF
// endings, leading blank lines and a no-break-space prefix before real text all still count. For
// example, "\n\nheader\n\n row \n" is true because " row " follows "header".
TEST(Briefs, HasPeersNeedsAHeaderAndOneSubnetRow) {
  const std::pair<std::string, bool> cases[] = {
      {"SUBNET NODES ENDPOINTS\nKIV_DEV 3 4\n", true},
      {"SUBNET NODES ENDPOINTS\r\nKIV_DEV 3 4", true},
      {"no subnets\n", false},
      {"", false},
      {"SUBNET NODES ENDPOINTS\n   \n\t\r\n", false},
      {"\n\nheader\n\n row \n", true},
      {"SUBNET NODES ENDPOINTS\n\xc2\xa0\xe3\x80\x80\n", false},  // Unicode blanks are no row
      {"SUBNET NODES ENDPOINTS\n\xc2\xa0KIV_DEV\n", true},
  };
  for (const auto& [listing, peers] : cases) EXPECT_EQ(has_peers(listing), peers) << listing;
  // is_subagent is false for the empty agent type and true for a non-empty one.
  EXPECT_FALSE(is_subagent(""));
  EXPECT_TRUE(is_subagent("general-purpose"));
}

// Only an exactly empty resume is dropped; a lone space is appended after the newline like any
// other text.
TEST(Briefs, AppendResumeDropsOnlyAnEmptyResume) {
  EXPECT_EQ(append_resume("<brief/>", "<live-context>ctx</live-context>"),
            "<brief/>\n<live-context>ctx</live-context>");
  EXPECT_EQ(append_resume("<brief/>", ""), "<brief/>");
  EXPECT_EQ(append_resume("", ""), "");
  EXPECT_EQ(append_resume("<brief/>", " "), "<brief/>\n ");
}

// Hosted makes five fetches in the order messaging, live-ops, work-discipline, identity,
// endpoint-list, yet identity is placed first in the block. NotHosted makes four calls and neither
// asks for nor places work-discipline.
TEST(Briefs, PerchBriefFetchesInOrderAndAsksWorkDisciplineOnlyWhenHosted) {
  auto hosted = TestHost(keyed_core());
  const auto brief = perch_brief(hosted, "cc-1", Hosting::KivHosted);
  EXPECT_EQ(hosted.call_lines(), (std::vector<std::string>{
                                     "adapter get-string claude-kiv briefs.messaging-perch",
                                     "adapter get-string claude-kiv briefs.live-ops",
                                     "adapter get-string claude-kiv briefs.work-discipline",
                                     "adapter get-string claude-kiv briefs.identity",
                                     "adapter get-string claude-kiv briefs.endpoint-list",
                                 }));
  EXPECT_EQ(brief,
            "<kivc-active-perch id=\"cc-1\">\n[briefs.identity]\n\n[briefs.messaging-perch]\n\n[briefs.live-ops]\n\n"
            "[briefs.work-discipline]\n\n[briefs.endpoint-list]\n</kivc-active-perch>");

  auto harness = TestHost(keyed_core());
  const auto plain = perch_brief(harness, "cc-1", Hosting::NotHosted);
  EXPECT_EQ(harness.calls.size(), 4u);
  EXPECT_FALSE(testing::any_line_contains(harness.call_lines(), "work-discipline"));
  EXPECT_EQ(plain.find("work-discipline"), std::string::npos);
}

// An empty messaging piece keeps its slot, which gives the doubled blank line before live-ops,
// while an empty work-discipline vanishes together with its separator. The all-silent host
// collapses to the bare frame.
TEST(Briefs, EmptyPiecesKeepTheirPlaceExceptTheOptionalOnes) {
  // Unknown keys (no answer at all) and empty answers read the same.
  auto silent = TestHost([](const Args&) -> OptText { return std::nullopt; });
  EXPECT_EQ(perch_brief(silent, "e", Hosting::KivHosted),
            "<kivc-active-perch id=\"e\">\n\n\n\n\n\n</kivc-active-perch>");

  auto ops_only = TestHost(keyed_core({{"adapter get-string claude-kiv briefs.messaging-perch", ""},
                                       {"adapter get-string claude-kiv briefs.work-discipline", ""}}));
  const auto brief = perch_brief(ops_only, "e", Hosting::KivHosted);
  EXPECT_NE(brief.find("\">\n[briefs.identity]\n\n\n\n[briefs.live-ops]\n\n[briefs.endpoint-list]\n"),
            std::string::npos)
      << brief;
}

// Makes two fetches, messaging-no-perch then endpoint-list, and places them in that same order
// inside the reach block.
TEST(Briefs, NoperchBriefFetchesMessagingThenTheList) {
  auto env = TestHost(keyed_core());
  EXPECT_EQ(noperch_brief(env), "<kivc-reach>\n[briefs.messaging-no-perch]\n\n[briefs.endpoint-list]\n</kivc-reach>");
  EXPECT_EQ(env.call_lines(), (std::vector<std::string>{"adapter get-string claude-kiv briefs.messaging-no-perch",
                                                        "adapter get-string claude-kiv briefs.endpoint-list"}));
}

// An empty endpoint id returns "" without calling the core, and an empty session id drops the
// --session-id flag. The reply comes back untrimmed and no stdin is sent. A core with no answer
// yields "".
TEST(Briefs, ResumeBriefAsksThePsycheOnlyForAnIdAndPassesItThrough) {
  auto none = TestHost(testing::silent_core());
  EXPECT_EQ(resume_brief(none, "", "s1"), "");
  EXPECT_TRUE(none.calls.empty());

  auto env = TestHost(keyed_core({{"api --adapter claude-kiv psyche-download cc-1 --session-id s1", "\n ctx \n"}}));
  EXPECT_EQ(resume_brief(env, "cc-1", "s1"), "\n ctx \n");
  EXPECT_EQ(resume_brief(env, "cc-1", ""), "");
  EXPECT_EQ(env.call_lines(), (std::vector<std::string>{"api --adapter claude-kiv psyche-download cc-1 --session-id s1",
                                                        "api --adapter claude-kiv psyche-download cc-1"}));
  EXPECT_EQ(env.stdins, (std::vector<OptText>{std::nullopt, std::nullopt}));

  auto absent = TestHost([](const Args&) -> OptText { return std::nullopt; });
  EXPECT_EQ(resume_brief(absent, "cc-1", "s1"), "");
}

}  // namespace
}  // namespace ckiv::hook
