// StopFailure over the in-memory host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "hook/events/presence_fixtures.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestHost;

using testing::BANNER;
using testing::hosted;
using testing::IDLE_S1;
using testing::names;

TEST(StopFailure, HealsUnlessInsideASessionLimitWindow) {
  // Claude Code 2.1 carries the class in `error`.
  auto unhosted = TestHost(names("ep")).with_file(BANNER, testing::session_limit_transcript());
  // Unhosted, the endpoint comes from whoami (ep). error "rate_limit" is logged as error_type, and
  // this host heals with idle under the payload sid, even though its transcript holds the banner.
  on_stop_failure(unhosted, Payload{{"session_id", "s1"}, {"error", "rate_limit"}, {"transcript_path", BANNER}});
  EXPECT_THAT(unhosted.call_lines(), ElementsAre("whoami --json", IDLE_S1));
  EXPECT_EQ(unhosted.logs.front(), "claude-kiv hook: STOP_FAILURE error_type=\"rate_limit\" sid_in_payload=true");
  EXPECT_THAT(unhosted.logs, Not(Contains(HasSubstr("session-limit banner"))));
  EXPECT_THAT(unhosted.logs,
              Contains("claude-kiv hook: RECEIVE_HEAL (StopFailure) — state idle \"ep\" --session-id \"s1\""));

  auto nobody = TestHost(names(""));
  // When both fields are present, error_type is what the log reports. whoami names nobody, so the
  // heal is skipped with a log showing the empty id.
  on_stop_failure(nobody, Payload{{"session_id", "s1"}, {"error_type", "server_error"}, {"error", "x"}});
  EXPECT_THAT(nobody.call_lines(), Not(Contains(HasSubstr("state idle"))));
  EXPECT_EQ(nobody.logs.front(), "claude-kiv hook: STOP_FAILURE error_type=\"server_error\" sid_in_payload=true");
  EXPECT_THAT(nobody.logs, Contains(HasSubstr("RECEIVE_HEAL_SKIP (StopFailure) — id=\"\" sid_empty=false")));

  auto banner = hosted("s-cur");
  // Hosted with the banner transcript, the failure makes no core call at all and logs the banner
  // as the reason.
  on_stop_failure(banner, Payload{{"session_id", "s-cur"}, {"error", "server_error"}, {"transcript_path", BANNER}});
  EXPECT_TRUE(banner.calls.empty());
  EXPECT_THAT(banner.logs, Contains(HasSubstr("session-limit banner")));

  auto missing = hosted("s-carrier");
  // The transcript is missing and the carrier differs, so idle uses the payload's session id, not
  // the carrier's.
  on_stop_failure(missing, Payload{{"session_id", "s-payload"}, {"transcript_path", "/t/none.jsonl"}});
  EXPECT_THAT(missing.call_lines(), ElementsAre("api --adapter claude-kiv state idle ep --session-id s-payload"));
}

// Claude Code starts StopFailure before the banner record reaches the
// transcript; its payload carries the banner, which counts only as the CLI's
// own: on a rate-limit failure, and as the banner parser reads it.
TEST(StopFailure, ThePayloadsBannerHoldsBusyBeforeTheTranscriptHasIt) {
  const std::string reply = "/t/reply.jsonl";
  const std::string five_hour = "You've hit your 5-hour limit \u00b7 resets 10:29am (UTC)";
  struct Case {
    std::string what;
    std::string error;
    std::string message;
    bool busy;
  };
  // Only rate_limit with the exact five-hour banner holds busy. The other cases all heal with
  // idle: server_error, no class, a plain 429, the banner after a prefix, and the monthly spend
  // refusal. The transcript holds only an ordinary assistant line, so any hold comes from the
  // payload.
  const std::vector<Case> cases = {
      {"the CLI's banner", "rate_limit", five_hour, true},
      {"the agent's own words", "server_error", five_hour, false},
      {"no error class", "", five_hour, false},
      {"a plain 429", "rate_limit", "API Error: Request rejected (429) \u00b7 mock rate limit", false},
      {"the banner quoted", "rate_limit", "Note: " + five_hour, false},
      {"the monthly spend refusal", "rate_limit", "You've hit your monthly spend limit. See Usage in Settings", false},
  };
  for (const auto& c : cases) {
    auto host = hosted("s1").with_file(reply, testing::assistant_line("working on it"));
    on_stop_failure(host, Payload{{"session_id", "s1"},
                                  {"error", c.error},
                                  {"last_assistant_message", c.message},
                                  {"transcript_path", reply}});
    // A held case makes no call. The others make exactly the idle call, with no whoami since the
    // host already names ep.
    if (c.busy) {
      EXPECT_TRUE(host.calls.empty()) << c.what;
      EXPECT_THAT(host.logs, Contains(HasSubstr("session-limit banner"))) << c.what;
    } else {
      EXPECT_THAT(host.call_lines(), ElementsAre(IDLE_S1)) << c.what;
    }
  }
}

}  // namespace
}  // namespace ckiv::hook
