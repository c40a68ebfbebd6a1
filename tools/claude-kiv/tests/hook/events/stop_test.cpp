// Stop over the in-memory host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "hook/events/turn_fixtures.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::assistant_line;
using ::testing::Contains;
using testing::core_for;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::PATH;
using testing::stop_payload;
using testing::TestHost;

TestHost with_turn(const std::string& text, testing::Runner core = core_for()) {
  return TestHost(std::move(core)).with_file(PATH, assistant_line(text)).with_state(core::digest_cursor_rel("ep"), "0");
}

// The tag @<peer hi@> drives the whole Stop path. The exact call order shows that identity comes
// from whoami, the send from ep to peer follows, and the idle mark for session s1 comes last. The
// hook writes nothing to stdout and logs nothing.
TEST(Stop, SendsThenMarksIdleAndPrintsNothing) {
  auto host = with_turn("@<peer hi@>");
  on_stop(host, stop_payload());
  EXPECT_THAT(host.call_lines(), ElementsAre("whoami --json", "send --from ep peer",
                                             "api --adapter claude-kiv state idle ep --session-id s1"));
  EXPECT_EQ(host.out(), "");
  EXPECT_THAT(host.logs, IsEmpty());
}

// silent_core gives whoami no usable identity. The hook therefore stops after that one call: it
// sends no tag even though the transcript holds one, and it writes no state.
TEST(Stop, NoIdentityDoesNothing) {
  auto host = TestHost(testing::silent_core()).with_file(PATH, assistant_line("@<peer hi@>"));
  on_stop(host, stop_payload());
  EXPECT_THAT(host.call_lines(), ElementsAre("whoami --json"));
  EXPECT_TRUE(host.state_writes.empty());
}

TEST(Stop, FailuresReachTheAgentOrTheLog) {
  {
    // core_for answers a send to np with NO_PERCH. Here the self-send back to ep answers
    // "QUEUED:ep", so the failure text reaches the agent through the stdin of "send --from ep ep".
    // Nothing is logged as a FAILURE, and the idle mark still ends the call list.
    auto host = with_turn("@<np hi@>", core_for("QUEUED:ep"));
    on_stop(host, stop_payload());
    EXPECT_THAT(host.stdin_of("send --from ep ep").value_or(""), HasSubstr("NO PERCH (not delivered) \u2192 np"));
    EXPECT_THAT(host.logs, Not(Contains(HasSubstr("FAILURE"))));
    EXPECT_EQ(host.call_lines().back(), "api --adapter claude-kiv state idle ep --session-id s1");
  }
  {
    // Here the self-send to ep itself answers NO_PERCH. The failure cannot be surfaced to the
    // agent, so it goes to the log as one line that quotes the tag-send result.
    auto host = with_turn("@<np hi@>", core_for("NO_PERCH:not listening"));
    on_stop(host, stop_payload());
    EXPECT_THAT(host.logs, ElementsAre("claude-kiv hook: end-of-turn tag-send FAILURE could not be surfaced to \"ep\" "
                                       "(self-send refused) — \"[tag-send] NO PERCH (not delivered) \u2192 np\""));
  }
  {
    // The tag names q and a. Only q's QUEUED reply produces a log line, and a queued result is
    // logged instead of being sent back to ep.
    auto host = with_turn("@<q,a hi@>");
    on_stop(host, stop_payload());
    EXPECT_THAT(host.logs, ElementsAre("claude-kiv hook: end-of-turn tag-send QUEUED (spooled, target not listening "
                                       "— delivery waits on that peer's next turn) from \"ep\" \u2192 \"q\""));
    EXPECT_THAT(host.call_lines(), Not(Contains("send --from ep ep")));
  }
}

TEST(Stop, TraceLineComesFirstAndEmptySessionPassesThrough) {
  // The trace env var is set, and ep is proven by a stored session id that matches the payload's
  // default s1. The endpoint is then taken from the environment without whoami, and the trace line
  // is the only log.
  auto host = with_turn("@<peer hi@>").with_env("KIVC_HOOK_TRACE", "1").with_env("KIV_ENDPOINT_ID", "ep");
  host.state[core::sid_state_rel("ep")] = "s1";
  on_stop(host, stop_payload());
  EXPECT_THAT(host.logs, ElementsAre("claude-kiv hook: STOP fired — normal turn-end idle mark"));
  EXPECT_THAT(host.call_lines(), Not(Contains("whoami --json")));

  auto empty_sid = with_turn("nothing").with_env("KIV_ENDPOINT_ID", "ep");
  // The payload carries only a transcript path and no session_id, so no core call is made at all.
  on_stop(empty_sid, Payload{{"transcript_path", PATH}});
  EXPECT_THAT(empty_sid.call_lines(), IsEmpty());  // an empty session resolves no endpoint
}

}  // namespace
}  // namespace ckiv::hook
