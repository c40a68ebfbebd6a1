/*
 * Checks how a failed psyche turn is classified from its first-turn flag, stdout and stderr, and
 * which exit status each class maps to. It also checks the single-line reports printed for generic
 * failures and account refusals.
 */
#include "psyche/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ckiv::psyche {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string GONE = "No conversation found with session ID: 00000000-0000-4000-8000-000000000000";
const std::string SPEND =
    "You've hit your monthly spend limit \xC2\xB7 raise it at https://console.anthropic.com/settings/limits";

TEST(PsycheFailure, Classes) {
  struct Case {
    bool first;
    std::string out, err;
    FailureClass want;
  };
  // Session-gone needs the marker on stderr of a turn that is not the first. The same marker on
  // stdout, or on a first turn, is generic. The spend-limit phrase wins over the session-gone
  // marker, matches on either stream and in any letter case. Other account-like wording stays
  // generic.
  const Case cases[] = {
      {false, "", GONE, FailureClass::SessionGone},
      {true, "", "No conversation found with session ID: x", FailureClass::Generic},
      {false, "No conversation found with session ID: x", "", FailureClass::Generic},
      {false, "", "some other claude error", FailureClass::Generic},
      {false, "partial psyche output", "", FailureClass::Generic},
      {false, "", "", FailureClass::Generic},
      {true, "", "", FailureClass::Generic},
      {false, "You've hit your monthly spend limit", GONE, FailureClass::AccountRefused},
      {false, SPEND, "", FailureClass::AccountRefused},
      {false, "", SPEND, FailureClass::AccountRefused},
      {true, SPEND, "", FailureClass::AccountRefused},
      {false, "MONTHLY SPEND LIMIT reached", "", FailureClass::AccountRefused},
      {false, "revoked key", "", FailureClass::Generic},
      {false, "quota exceeded", "", FailureClass::Generic},
      {false, "rate limit", "", FailureClass::Generic},
      {false, "expired credential", "", FailureClass::Generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_failure(c.first, c.out, c.err), c.want) << c.first << " out=" << c.out << " err=" << c.err;
  }
  // The generic status differs from 0, 95 and 96, so each class has its own nonzero exit code.
  EXPECT_EQ(exit_status(FailureClass::SessionGone), 95);
  EXPECT_EQ(exit_status(FailureClass::AccountRefused), 96);
  EXPECT_NE(exit_status(FailureClass::Generic), 0);
  EXPECT_NE(exit_status(FailureClass::Generic), 95);
  EXPECT_NE(exit_status(FailureClass::Generic), 96);
}

TEST(PsycheFailure, ReportLines) {
  // An empty stderr tail is written as <EMPTY>, and the stdout text still appears in the line.
  auto gone_in_json = fail_line("ep-1", generic_detail("exit code: 1", R"({"error":"No conversation found"})", ""));
  EXPECT_THAT(gone_in_json, HasSubstr("inner stderr tail: <EMPTY>"));
  EXPECT_THAT(gone_in_json, HasSubstr("No conversation found"));
  EXPECT_THAT(gone_in_json, HasSubstr("claude exited exit code: 1 — inner stderr tail: "));
  EXPECT_THAT(gone_in_json, Not(HasSubstr("\n")));

  // Newlines inside a tail are flattened to spaces, so each report stays one line.
  auto fail = fail_line("ep-1", generic_detail("exit code: 2", "", "boom: auth expired\nmore"));
  EXPECT_THAT(fail, StartsWith("PSYCHE_TURN_FAIL:ep-1:"));
  EXPECT_THAT(fail, HasSubstr("boom: auth expired more"));
  EXPECT_THAT(fail, EndsWith(" — exiting nonzero (keep custody); the daemon owns retry/reseed (no internal "
                             "retry)"));
  EXPECT_THAT(fail, Not(HasSubstr("\n")));

  // The refusal line has its own prefix, states exit 96 and quotes both tails, stderr first.
  auto refused = refusal_line("ep-1", refusal_detail(SPEND, ""));
  EXPECT_THAT(refused, StartsWith("PSYCHE_TURN_REFUSED:ep-1:"));
  for (const char* part :
       {"OUTAGE, not a fault", "A PERSON must clear it", "account", "nothing is reseeded", "monthly spend limit",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one part on two lines
        "exit 96 — inner stderr tail: <EMPTY> — "
        "inner stdout tail: You've hit"}) {
    EXPECT_THAT(refused, HasSubstr(part));
  }
  EXPECT_THAT(refused, Not(HasSubstr("PSYCHE_TURN_FAIL")));
  EXPECT_THAT(refused, Not(HasSubstr("\n")));
}

}  // namespace
}  // namespace ckiv::psyche
