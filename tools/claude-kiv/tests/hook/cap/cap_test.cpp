// The cap verdict, spill names and stems, the prior-spill notices and the cuts.
#include "hook/cap/cap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>

#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::silent_core;
using testing::TestHost;

// A text at or under the cap is inlined, while one byte over overflows and carries its full
// length: 10 bytes at cap 9 give CapOverflow{10}. An empty text is CapEmpty whatever the cap, zero
// included.
TEST(CapDecide, Thresholds) {
  const std::string ten = "0123456789";
  EXPECT_EQ(cap_decide(ten, 9000), Cap(CapInline{ten}));
  EXPECT_EQ(cap_decide(ten, 10), Cap(CapInline{ten}));
  EXPECT_EQ(cap_decide(ten, 9), Cap(CapOverflow{10}));
  EXPECT_EQ(cap_decide(ten, 5), Cap(CapOverflow{10}));
  EXPECT_EQ(cap_decide(ten, 0), Cap(CapOverflow{10}));
  EXPECT_EQ(cap_decide("", 5), Cap(CapEmpty{}));
  EXPECT_EQ(cap_decide("", 0), Cap(CapEmpty{}));
}

// Each path takes one clock reading, and the test host's reading rises by one per call, so two
// paths in one session differ. An empty session id is named unknown and still gets distinct paths.
TEST(SpillPath, NeverReusedWithinASessionEvenWithoutAnId) {
  auto env = TestHost(silent_core());
  const std::string first = spill_path(env, "sess-1");
  const std::string second = spill_path(env, "sess-1");
  EXPECT_EQ(first, "/home/x/.claude/kivc-drain-sess-1-1000-4242.txt");
  EXPECT_EQ(second, "/home/x/.claude/kivc-drain-sess-1-1001-4242.txt") << "one clock read per path";

  const std::string anon1 = spill_path(env, "");
  const std::string anon2 = spill_path(env, "");
  EXPECT_NE(anon1, anon2);
  EXPECT_NE(anon1.find("kivc-drain-unknown-"), std::string::npos) << anon1;
}

// Slashes and backslashes are deleted from the session id and dots are kept, so "../../etc/evil"
// becomes "....etcevil" inside the one folder. An id left empty falls back to unknown. The clock
// reading keeps climbing across the three calls.
TEST(SpillPath, SessionIdCannotSteerTheFileOutOfTheSpillFolder) {
  auto env = TestHost(silent_core());
  EXPECT_EQ(spill_path(env, "../../etc/evil"), "/home/x/.claude/kivc-drain-....etcevil-1000-4242.txt");
  EXPECT_EQ(spill_path(env, "a\\b/c"), "/home/x/.claude/kivc-drain-abc-1001-4242.txt");
  EXPECT_EQ(spill_path(env, "//"), "/home/x/.claude/kivc-drain-unknown-1002-4242.txt");
}

// The stem is everything up to the dash before the last two dash-separated fields, so dashes
// inside a UUID session id stay in it. A name without the kivc-drain- prefix, or without both
// trailing fields, has no stem.
TEST(SpillStem, KeepsDashesInTheSessionIdAndRejectsOtherNames) {
  const std::string sid = "3f2a9c1e-7b4d-4e8a-9c6f-0d1e2f3a4b5c";
  const auto stem = spill_stem("kivc-drain-" + sid + "-1784985000000-4242.txt");
  ASSERT_EQ(stem, "kivc-drain-" + sid + "-");
  const std::string other = "kivc-drain-00000000-0000-0000-0000-000000000000-1784985000001-4242.txt";
  // A stem ends with a dash, so a different session id cannot match it as a prefix.
  EXPECT_FALSE(other.starts_with(*stem)) << "stems are session-scoped";

  EXPECT_EQ(spill_stem("kivc-drain-s-1-4242.txt"), "kivc-drain-s-");
  for (const char* name : {"notes.txt", "some-other-file.txt", "", "-1-2", "kivc-drain.txt", "kivc-1-2.txt"}) {
    EXPECT_EQ(spill_stem(name), std::nullopt) << name;
  }

  // A name built by spill_path stems back to its session.
  auto env = TestHost(silent_core());
  const std::string path = spill_path(env, sid);
  // Only the file name after the last slash is stemmed.
  EXPECT_EQ(spill_stem(std::string_view(path).substr(path.rfind('/') + 1)), "kivc-drain-" + sid + "-");
}

// Nothing named and nothing counted gives "", and a count alone points at ls. One name reads in
// the singular and several are comma-separated. Names plus a count report the total, here 1 + 2 =
// 3, together with the "+2 more" remark.
TEST(PriorSpillNotice, EveryFormByteForByte) {
  const std::string a = "/h/.claude/kivc-drain-s-1-4242.txt";
  const std::string b = "/h/.claude/kivc-drain-s-2-4242.txt";
  EXPECT_EQ(prior_spill_notice({}, 0), "");
  EXPECT_EQ(prior_spill_notice({}, 3),
            "\n3 earlier deliveries in this session also spilled to files you may not have read yet — the paths did "
            "not fit this notice; list them with `ls ~/.claude/kivc-drain-*` and read any you have not.");
  EXPECT_EQ(prior_spill_notice({a}, 0),
            "\nAn earlier delivery in this session also spilled to a file you may not have read yet: " + a +
                ". Read it too if you have not.");
  EXPECT_EQ(prior_spill_notice({a, b}, 0),
            "\n2 earlier deliveries in this session also spilled to files you may not have read yet: " + a + ", " + b +
                ". Read any you have not.");
  EXPECT_EQ(prior_spill_notice({a}, 2),
            "\n3 earlier deliveries in this session also spilled to files you may not have read yet: " + a +
                " (+2 more not listed here — `ls ~/.claude/kivc-drain-*` for the full set). Read any you have not.");
}

std::vector<std::string> nine_spills() {
  std::vector<std::string> spills;
  // Index 0 is the oldest, and the one-digit indices keep every path the same length.
  for (int i = 0; i < 9; ++i) spills.push_back("/h/.claude/kivc-drain-s-" + std::to_string(i) + "-4242.txt");
  return spills;
}

// Names are kept from the front, so the oldest survive and the count covers the rest. At a budget
// of 40 even the count-only notice is over, yet it is returned. A huge budget names all nine.
TEST(PriorsNotice, NamesTheOldestThatFitAndCountsTheRest) {
  const auto spills = nine_spills();
  const std::string roomy = priors_notice(spills, 300);
  EXPECT_LE(roomy.size(), 300u);
  EXPECT_NE(roomy.find("9 earlier deliveries"), std::string::npos) << roomy;
  EXPECT_NE(roomy.find("kivc-drain-s-0-"), std::string::npos) << roomy;
  EXPECT_EQ(roomy.find("kivc-drain-s-8-"), std::string::npos) << "the newest are dropped first: " << roomy;

  const std::string tight = priors_notice(spills, 40);
  EXPECT_EQ(tight, prior_spill_notice({}, 9)) << "nothing fits: the count-only notice anyway";
  EXPECT_NE(tight.find("ls ~/.claude/kivc-drain-*"), std::string::npos);

  EXPECT_EQ(priors_notice(spills, 100000), prior_spill_notice(spills, 0));
  EXPECT_EQ(priors_notice({}, 0), "");
}

// The walk of the notices, done the slow way: build every candidate.
std::string slow_priors_notice(const std::vector<std::string>& spills, std::size_t budget) {
  // n runs from spills.size() down to 0 inclusive, since n-- > 0 tests before it decrements. The
  // first notice that fits is therefore the one naming the most.
  for (std::size_t n = spills.size() + 1; n-- > 0;) {
    std::vector<std::string> names(spills.begin(), spills.begin() + static_cast<std::ptrdiff_t>(n));
    std::string notice = prior_spill_notice(names, spills.size() - n);
    if (notice.size() <= budget) return notice;
  }
  // Gives the same count-only notice the n = 0 round already tried, here returned even though it
  // is over budget.
  return prior_spill_notice({}, spills.size());
}

// Every budget from 0 to 699 is compared, which covers each transition for these short lists.
TEST(PriorsNotice, MatchesTheFullWalkAtEveryBudget) {
  // Uneven names, and a list whose whole notice is shorter than most of its
  // partial ones, so the fit is not monotone in the number named.
  const std::vector<std::vector<std::string>> lists = {
      {"/h/a"},
      {"/h/.claude/kivc-drain-s-1-4242.txt", "/x"},
      nine_spills(),
      {"p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"},
  };
  for (const auto& spills : lists) {
    for (std::size_t budget = 0; budget < 700; ++budget) {
      ASSERT_EQ(priors_notice(spills, budget), slow_priors_notice(spills, budget))
          << spills.size() << " spills, budget " << budget;
    }
  }
}

// Both priors_notice and fit_overflow_pointer must handle 10000 priors in under two seconds. Both
// results must still stay within their budgets and report the full count.
TEST(PriorsNotice, TenThousandPriorsStayFast) {
  std::vector<std::string> spills;
  for (int i = 0; i < 10000; ++i) {
    spills.push_back("/home/someone/.claude/kivc-drain-3f2a9c1e-7b4d-4e8a-9c6f-0d1e2f3a4b5c-17849850" +
                     std::to_string(10000 + i) + "-4242.txt");
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string notice = priors_notice(spills, 2250);
  const std::string pointer = fit_overflow_pointer(spills, 1800, 5000, "/p", CapForm::Plain);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(2)) << "the fit walk must not rebuild every candidate";
  EXPECT_LE(notice.size(), 2250u);
  EXPECT_NE(notice.find("10000 earlier deliveries"), std::string::npos);
  EXPECT_LE(pointer.size(), 1800u);
  EXPECT_NE(pointer.find("10000 earlier deliveries"), std::string::npos);
}

// A text within max is returned whole. Otherwise the cut ends at the last newline inside the first
// max bytes, with that newline dropped; with no newline, the byte cut backs off to a character
// start. For "aaa\nbbb\nccc" at 8, the window ends on the second newline, giving "aaa\nbbb". For
// "ab❤cd" at 4, the cut would split the three-byte heart at bytes 2 to 4, so it backs off to "ab".
TEST(Cuts, LineBoundaryPrefersNewlineAndNeverSplitsCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", 100, "short"},
      {"short", 5, "short"},
      {"aaa\nbbb\nccc", 8, "aaa\nbbb"},
      {"aaa\nbbb\nccc", 7, "aaa"},
      {"nolinehere", 4, "noli"},
      {"ab❤cd", 3, "ab"},
      {"ab❤cd", 4, "ab"},
      {"ab❤cd", 5, "ab❤"},
      {"\nabc", 3, ""},
      {"abc", 0, ""},
      {"", 0, ""},
      {"\x80\x80\x80\x80", 3, ""},              // all continuation bytes: stops at 0
      {"a\xE2\x9D\n\x9D\x9D", 5, "a\xE2\x9D"},  // broken sequence before a newline
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_at_line_boundary(c.text, c.max), c.want) << "cut of \"" << c.text << "\" at " << c.max;
  }
}

// The line cut is kept when it is at least half of max; otherwise a hard cut at max, backed off to
// a character start, is used. "ab\ncdefghij" at 8 line-cuts to 2 bytes, which is under 4, so the
// hard cut "ab\ncdefg" wins. "a\n❤❤❤" at 6 would split the second heart, so five bytes remain.
TEST(Cuts, UnwritableCutKeepsTheLineCutOnlyWhenItHoldsHalfTheRoom) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcd\nefgh", 8, "abcd"},         // 4 of 8: the line cut stands
      {"ab\ncdefghij", 8, "ab\ncdefg"},  // 2 of 8: hard cut instead
      {"a\n❤❤❤", 6, "a\n❤"},             // hard cut still on a character boundary
      {"ab\ncd", 100, "ab\ncd"},
      {"abc", 0, ""},
      {"\x80\x80\x80\x80", 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_for_unwritable(c.text, c.max), c.want) << "cut of \"" << c.text << "\" at " << c.max;
  }
}

}  // namespace
}  // namespace ckiv::hook
