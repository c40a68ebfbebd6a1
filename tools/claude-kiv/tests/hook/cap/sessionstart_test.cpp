// The capped SessionStart brief: whole, or its essentials plus a notice that
// never points at a file that was not written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hook/cap/cap.h"
#include "hook/payload.h"
#include "support/envelope.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::silent_core;
using testing::TestHost;

// Substring test by find. An empty needle always counts as found.
bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Pulls the additionalContext text back out of the single SessionStart envelope the host emitted,
// so the tests can check the brief rather than its JSON escaping.
std::string sessionstart_context(const std::string& out) { return testing::envelope_context(out, "SessionStart"); }

// The 27-byte size feeds the budget arithmetic in the spill-failure test.
const std::string IDENTITY = "IDENTITY ep-01 | perch live";  // 27 bytes

// The notices have fixed sizes, so each truncation budget can be worked out by hand. In the shown
// expansion the spill path sits on its own line after four spaces, and the priors text is appended
// verbatim at the very end.
TEST(SessionStartCap, NoticeBytes) {
  EXPECT_EQ(forced_read_notice("", "").size(), 330u);
  EXPECT_EQ(COULD_NOT_WRITE_NOTICE.size(), 356u);
  EXPECT_EQ(forced_read_notice("/s.txt", "\nP"),
            "\n\n⚠️ CONTEXT TRUNCATED — your full start-of-session brief (identity, role, live-context, "
            "project-context, resume) is larger than CC's additionalContext limit, so its tail is NOT above. READ the "
            "complete brief NOW, before anything else, with the Read tool:\n    /s.txt\nCritical role / status / "
            "resume detail lives ONLY in that file.\nP");
  // The could-not-write notice must never tell the session to read a file, because in that case no
  // file exists.
  EXPECT_FALSE(has(COULD_NOT_WRITE_NOTICE, "Read tool"));
}

// An empty brief emits nothing at all, not even an empty envelope.
TEST(SessionStartCap, EmptyAndUnderCap) {
  auto env = TestHost(silent_core());
  env.cap = 2000;
  emit_capped_sessionstart(env, "", "/p");
  EXPECT_TRUE(env.outputs.empty());

  emit_capped_sessionstart(env, IDENTITY, "/p");
  // Spill path "/p" is never used here: a brief that fits is neither written nor marked as
  // truncated.
  EXPECT_TRUE(env.writes.empty()) << "no spill when it fits";
  EXPECT_EQ(env.outputs, std::vector<std::string>{sessionstart_envelope(IDENTITY)});
  EXPECT_FALSE(has(env.out(), "TRUNCATED")) << "no forced-read directive when it fits";

  // The cap is measured on the brief, not on its escaped envelope.
  auto exact = TestHost(silent_core());
  // A brief exactly as long as the cap still fits whole, so the cap is inclusive. The slack is not
  // taken off when nothing is cut.
  exact.cap = 10;
  emit_capped_sessionstart(exact, "\"\"\"\"\"\"\"\"\"\"", "/p");
  EXPECT_TRUE(exact.writes.empty());
  EXPECT_EQ(sessionstart_context(exact.out()), "\"\"\"\"\"\"\"\"\"\"");
}

TEST(SessionStartCap, SpillFailureNeverPointsAtAFileThatIsNotThere) {
  // A prior spill exists, yet on write failure the context carries no priors list either, as the
  // kivc-drain-s- check below shows.
  auto env = TestHost(silent_core()).with_failing_writes().with_prior_spills({"/h/.claude/kivc-drain-s-0-4242.txt"});
  // Budget: 400 cap - 16 slack - 356 notice = 28 bytes left for the prefix.
  env.cap = 400;
  std::string brief = IDENTITY + "\n";
  // The brief is 28 + 200 × 10 = 2028 bytes, and that size is quoted in the log line.
  for (int i = 0; i < 200; ++i) brief += "role line\n";
  emit_capped_sessionstart(env, brief, "/h/.claude/kivc-drain-s-1-4242.txt");
  ASSERT_EQ(env.outputs.size(), 1u);
  const std::string context = sessionstart_context(env.out());
  // The 356-byte notice and 16 bytes of slack leave 28: the identity line and its line feed.
  EXPECT_EQ(context, IDENTITY + std::string(COULD_NOT_WRITE_NOTICE))
      << "the essentials prefix still lands: " << context;
  EXPECT_FALSE(has(context, "Read tool")) << "no read directive for a file that was never written: " << context;
  EXPECT_FALSE(has(context, "kivc-drain-s-")) << context;
  // Exactly one log line is written, naming the path that failed and the full brief size, so the
  // lost tail is visible to an operator.
  EXPECT_EQ(env.logs,
            std::vector<std::string>{"claude-kiv hook: SPILL WRITE FAILED (/h/.claude/kivc-drain-s-1-4242.txt) "
                                     "— the " +
                                     std::to_string(brief.size()) +
                                     " -byte brief had no file to land in; only the essentials prefix reaches "
                                     "this session"});
}

// The sixty resume lines push the brief well past 900 bytes, so it must spill.
TEST(SessionStartCap, OverCapSpillsTheFullBriefInlinesEssentialsAndForcesRead) {
  auto env = TestHost(silent_core());
  env.cap = 900;
  std::string brief = "IDENTITY ep-01 | perch live | send/reply basics";
  for (int i = 0; i < 60; ++i) {
    brief += "\nRESUME-LINE-" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
             " durable role / live / project context tail";
  }
  const std::string path = "/home/x/.claude/spill.txt";
  emit_capped_sessionstart(env, brief, path);
  ASSERT_EQ(env.writes.size(), 1u) << "spilled once";
  EXPECT_EQ(env.writes[0], std::make_pair(path, brief)) << "the FULL brief is spilled (nothing lost)";
  ASSERT_EQ(env.outputs.size(), 1u);
  const std::string context = sessionstart_context(env.out());
  // The inlined prefix keeps the brief's opening lines verbatim, including at least the first
  // resume line.
  EXPECT_TRUE(context.starts_with("IDENTITY ep-01 | perch live | send/reply basics\nRESUME-LINE-00"))
      << "essentials (identity) inlined";
  EXPECT_TRUE(has(context, "CONTEXT TRUNCATED")) << "forced-read directive present";
  EXPECT_TRUE(has(context, "\n    " + path + "\n")) << "directive carries the spill path";
  EXPECT_FALSE(has(context, "RESUME-LINE-59")) << "the tail is NOT inlined (it lives in the spill)";
  // Everything inlined, including the forced-read notice, stays within cap minus
  // SESSIONSTART_SLACK.
  EXPECT_LE(context.size(), 900u - SESSIONSTART_SLACK) << "inlined context " << context.size() << " must be ≤ cap 900";
  EXPECT_TRUE(env.logs.empty());
}

// Nine earlier spills are listed in a priors notice whose budget is a quarter of the cap: 1200 / 4
// = 300 bytes.
TEST(SessionStartCap, PriorSpillsGetAQuarterOfTheCap) {
  std::vector<std::string> spills;
  for (int i = 0; i < 9; ++i) spills.push_back("/h/.claude/kivc-drain-s-" + std::to_string(i) + "-4242.txt");
  auto env = TestHost(silent_core()).with_prior_spills(spills);
  env.cap = 1200;
  const std::string brief(5000, 'b');
  emit_capped_sessionstart(env, brief, "/h/.claude/kivc-drain-s-9-4242.txt");
  const std::string context = sessionstart_context(env.out());
  const std::string priors = priors_notice(spills, 300);
  // The forced-read notice, carrying the new spill path and the priors text, ends the context, and
  // the brief prefix fills whatever room is left before it.
  EXPECT_TRUE(context.ends_with(forced_read_notice("/h/.claude/kivc-drain-s-9-4242.txt", priors))) << context;
  EXPECT_TRUE(has(priors, "kivc-drain-s-0-"));
  // No line break within the budget: a hard cut of the brief fills it.
  EXPECT_EQ(context.size(), 1200u - SESSIONSTART_SLACK);
}

// A 356-byte notice cannot fit a 100-byte cap. The notice is still sent whole, with no brief
// prefix, even though it exceeds the cap.
TEST(SessionStartCap, NoticeLongerThanTheCapLeavesNoPrefix) {
  auto env = TestHost(silent_core()).with_failing_writes();
  env.cap = 100;
  emit_capped_sessionstart(env, std::string(500, 'b'), "/p");
  EXPECT_EQ(sessionstart_context(env.out()), std::string(COULD_NOT_WRITE_NOTICE));
}

}  // namespace
}  // namespace ckiv::hook
