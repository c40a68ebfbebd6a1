// Idle marks, receive-heal, SessionEnd and worker perches over the in-memory host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/dispatch.h"
#include "hook/handlers.h"
#include "support/test_host.h"
#include "text/log_quote.h"

namespace ckiv::hook {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Args;
using testing::OptText;
using testing::TestHost;

// The exact idle-mark command for endpoint ep and session s1. Call lines are compared whole, so
// any change in flag order breaks these tests.
constexpr const char* IDLE_S1 = "api --adapter claude-kiv state idle ep --session-id s1";
// In-memory transcript seeded with the session-limit fixture. Passing it as transcript_path puts a
// turn inside a session-limit window.
constexpr const char* BANNER = "/t/banner.jsonl";

// Core stub that answers only whoami --json: an empty id gives a null self, any other id becomes
// self. Every other command gets an empty reply, so those calls are recorded but produce nothing.
testing::Runner names(const std::string& id) {
  return [id](const Args& args) -> OptText {
    if (args == Args{"whoami", "--json"}) return id.empty() ? R"({"self":null})" : R"({"self":{"id":")" + id + "\"}}";
    return std::string();
  };
}

// The endpoint is proven without whoami here: KIV_ENDPOINT_ID names ep and ep's session state
// holds the carrier, while whoami resolves nobody. A mark with no whoami call therefore came from
// this env-plus-carrier proof.
TestHost hosted(std::string carrier = "s1") {
  return TestHost(names("")).with_env("KIV_ENDPOINT_ID", "ep").with_state(core::sid_state_rel("ep"), std::move(carrier))
      .with_file(BANNER, testing::session_limit_transcript());
}

TEST(Notification, OnlyIdlePromptMarksIdle) {
  // whoami would resolve ep, yet with no env id and no carrier the notification makes no call, not
  // even whoami.
  auto bare = TestHost(names("ep"));
  on_notification(bare, Payload{{"session_id", "s1"}, {"notification_type", "idle_prompt"}});
  EXPECT_TRUE(bare.calls.empty());

  // An empty payload is ignored without a call, even on a hosted session.
  auto empty = hosted();
  on_notification(empty, Payload::object());
  EXPECT_TRUE(empty.calls.empty());

  auto idle = hosted();
  on_notification(idle, Payload{{"session_id", "s1"}, {"notification_type", "idle_prompt"}});
  EXPECT_THAT(idle.call_lines(), ElementsAre(IDLE_S1));

  // Any notification type other than idle_prompt is logged once and changes nothing.
  auto permission = hosted();
  on_notification(permission, Payload{{"session_id", "s1"}, {"notification_type", "permission_prompt"}});
  EXPECT_TRUE(permission.calls.empty());
  EXPECT_THAT(permission.logs, ElementsAre("claude-kiv hook: NOTIFICATION type=\"permission_prompt\" (idle-heal "
                                           "fires only on idle_prompt)"));

  // An idle prompt whose transcript shows the session-limit banner skips the mark and logs the
  // skip.
  auto limited = hosted();
  on_notification(limited,
                  Payload{{"session_id", "s1"}, {"notification_type", "idle_prompt"}, {"transcript_path", BANNER}});
  EXPECT_TRUE(limited.calls.empty());
  EXPECT_THAT(limited.logs, Contains(HasSubstr("idle mark SKIPPED")));

  // The host pid in the environment differs from the Claude ancestor pid the host reports, so
  // nothing is called and no state is written.
  auto foreign = hosted().with_env("KIV_HOST_PID", "777").with_claude_ancestor_pid("555");
  on_notification(foreign, Payload{{"session_id", "s1"}, {"notification_type", "idle_prompt"}});
  EXPECT_TRUE(foreign.calls.empty());
  EXPECT_TRUE(foreign.state_writes.empty());
}

TEST(StopFailure, HealsUnlessInsideASessionLimitWindow) {
  // Claude Code 2.1 carries the class in `error`.
  auto unhosted = TestHost(names("ep")).with_file(BANNER, testing::session_limit_transcript());
  // No env id or carrier, so whoami proves ep first. This case expects the heal to go ahead and
  // log no banner skip, even with the banner transcript given.
  on_stop_failure(unhosted, Payload{{"session_id", "s1"}, {"error", "rate_limit"}, {"transcript_path", BANNER}});
  EXPECT_THAT(unhosted.call_lines(), ElementsAre("whoami --json", IDLE_S1));
  // With no error_type field, the class comes from error and is logged under the error_type label.
  EXPECT_EQ(unhosted.logs.front(), "claude-kiv hook: STOP_FAILURE error_type=\"rate_limit\" sid_in_payload=true");
  EXPECT_THAT(unhosted.logs, Not(Contains(HasSubstr("session-limit banner"))));
  EXPECT_THAT(unhosted.logs, Contains("claude-kiv hook: RECEIVE_HEAL (StopFailure) — state idle \"ep\" --session-id \"s1\""));

  auto nobody = TestHost(names(""));
  // Both fields are present, and error_type is the one logged. whoami resolves nobody, so the heal
  // becomes a logged skip.
  on_stop_failure(nobody, Payload{{"session_id", "s1"}, {"error_type", "server_error"}, {"error", "x"}});
  EXPECT_THAT(nobody.call_lines(), Not(Contains(HasSubstr("state idle"))));
  EXPECT_EQ(nobody.logs.front(), "claude-kiv hook: STOP_FAILURE error_type=\"server_error\" sid_in_payload=true");
  EXPECT_THAT(nobody.logs, Contains(HasSubstr("RECEIVE_HEAL_SKIP (StopFailure) — id=\"\" sid_empty=false")));

  auto banner = hosted("s-cur");
  // The hosted carrier matches the payload session and the transcript shows the banner, so not a
  // single call is made.
  on_stop_failure(banner, Payload{{"session_id", "s-cur"}, {"error", "server_error"}, {"transcript_path", BANNER}});
  EXPECT_TRUE(banner.calls.empty());
  EXPECT_THAT(banner.logs, Contains(HasSubstr("session-limit banner")));

  auto missing = hosted("s-carrier");
  // The carrier says s-carrier but the payload says s-payload, and the mark uses the payload's id.
  // A transcript path that does not exist does not block it.
  on_stop_failure(missing, Payload{{"session_id", "s-payload"}, {"transcript_path", "/t/none.jsonl"}});
  EXPECT_THAT(missing.call_lines(), ElementsAre("api --adapter claude-kiv state idle ep --session-id s-payload"));
}

TEST(PostToolUseFailure, OnlyAnInterruptHeals) {
  auto interrupt = TestHost(names("ep"));
  // A JSON boolean true heals by calling whoami and then the idle mark.
  on_post_tool_use_failure(interrupt, Payload{{"session_id", "s1"}, {"is_interrupt", true}});
  EXPECT_THAT(interrupt.call_lines(), ElementsAre("whoami --json", IDLE_S1));
  EXPECT_EQ(interrupt.logs.front(), "claude-kiv hook: POST_TOOL_USE_FAILURE is_interrupt=true sid_in_payload=true");

  // false, the string "true" and a missing flag all leave the host with no call at all.
  for (const Payload& payload : {Payload{{"session_id", "s1"}, {"is_interrupt", false}},
                                 Payload{{"session_id", "s1"}, {"is_interrupt", "true"}}, Payload{{"session_id", "s1"}}}) {
    auto host = TestHost(names("ep"));
    on_post_tool_use_failure(host, payload);
    EXPECT_TRUE(host.calls.empty()) << payload;
  }

  auto carrier = hosted("s-cur");
  // With no session_id in the payload, the carrier's s-cur supplies the session.
  on_post_tool_use_failure(carrier, Payload{{"is_interrupt", true}});
  EXPECT_THAT(carrier.call_lines(), ElementsAre("api --adapter claude-kiv state idle ep --session-id s-cur"));

  // An env id with neither a carrier nor a payload session gives nothing to mark: no call is made
  // and the skip is logged.
  auto no_carrier = TestHost(names("")).with_env("KIV_ENDPOINT_ID", "ep");
  on_post_tool_use_failure(no_carrier, Payload{{"is_interrupt", true}});
  EXPECT_TRUE(no_carrier.calls.empty());
  EXPECT_THAT(no_carrier.logs, Contains(HasSubstr("RECEIVE_HEAL_SKIP")));
}

// An Esc while the model streams, or a denied permission dialog, leaves no
// interrupt marker and no Stop: the Interrupt event heals at once.
TEST(Interrupt, EveryReasonHealsThroughReceiveHeal) {
  // Every reason heals, the empty one included. The first log line quotes the reason through
  // log_quoted.
  for (const char* reason : {"stop", "permission_denied", ""}) {
    auto host = TestHost(names("ep"));
    dispatch(host, "Interrupt", Payload{{"session_id", "s1"}, {"reason", reason}});
    EXPECT_THAT(host.call_lines(), ElementsAre("whoami --json", IDLE_S1)) << reason;
    EXPECT_EQ(host.logs.front(), "claude-kiv hook: INTERRUPT reason=" + text::log_quoted(reason) + " sid_in_payload=true");
    EXPECT_THAT(host.logs, Contains(HasSubstr("RECEIVE_HEAL (Interrupt)")));
  }

  auto carrier = hosted("s-cur");
  // A payload with no session_id falls back to the carrier session.
  dispatch(carrier, "Interrupt", Payload{{"reason", "stop"}});
  EXPECT_THAT(carrier.call_lines(), ElementsAre("api --adapter claude-kiv state idle ep --session-id s-cur"));

  auto nobody = TestHost(names(""));
  // When whoami resolves nobody, the hook stops after that one call and logs the skip.
  dispatch(nobody, "Interrupt", Payload{{"session_id", "s1"}, {"reason", "stop"}});
  EXPECT_THAT(nobody.call_lines(), ElementsAre("whoami --json"));
  EXPECT_THAT(nobody.logs, Contains(HasSubstr("RECEIVE_HEAL_SKIP (Interrupt)")));
}

TEST(SessionEnd, EndsThePerchOfTheProvenEndpoint) {
  auto host = hosted();
  // The proven endpoint gets a single session-end call, with no whoami first.
  on_session_end(host, Payload{{"session_id", "s1"}});
  EXPECT_THAT(host.call_lines(), ElementsAre("api --adapter claude-kiv session-end ep --session-id s1"));
  auto nobody = TestHost(names(""));
  // When whoami resolves nobody, the hook does nothing more and, unlike the heal paths, logs
  // nothing.
  on_session_end(nobody, Payload{{"session_id", "s1"}});
  EXPECT_THAT(nobody.call_lines(), ElementsAre("whoami --json"));
  EXPECT_TRUE(nobody.logs.empty());
}

TEST(LogQuoted, EscapesWhatCouldBreakTheLine) {
  // The text is wrapped in quotes, and quote, backslash, newline, carriage return and tab are
  // escaped so one log entry stays on one line.
  EXPECT_EQ(text::log_quoted(""), "\"\"");
  EXPECT_EQ(text::log_quoted("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\\tf\"");
}

TEST(WorkerPerch, StartMintsAndPersists) {
  auto host = TestHost(testing::worker_stub());
  // With no env id, the parent comes from the worker stub's identity. agent_id and agent_type pass
  // through as flags, and no log is written.
  on_subagent_start(host, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_THAT(host.call_lines(),
              Contains("api --adapter claude-kiv worker-start parent --session-id s1 --agent-id w7 --agent-type Explore"));
  // The id minted in the stub's worker-start reply is stored under the agent's state path for the
  // later stop.
  EXPECT_EQ(host.state["state/worker/w7.wid"], "parent-w4");
  EXPECT_THAT(host.logs, IsEmpty());

  auto verified = TestHost(testing::worker_stub()).with_env("KIV_ENDPOINT_ID", "ep").with_state(core::sid_state_rel("ep"), "s1");
  // A proven endpoint is used as the parent instead of whoami. Without agent_type the flag is left
  // out, and exactly one call is made.
  on_subagent_start(verified, Payload{{"session_id", "s1"}, {"agent_id", "w7"}});
  EXPECT_THAT(verified.call_lines(), ElementsAre("api --adapter claude-kiv worker-start ep --session-id s1 --agent-id w7"));
}

TEST(WorkerPerch, RefusalsAndEmptyRepliesAreLoud) {
  // A refusal is logged with its text, and no agent mapping is written.
  auto refused = TestHost(testing::worker_stub()).with_refusal("AUTH_REFUSED:parent");
  on_subagent_start(refused, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_THAT(refused.logs, ElementsAre(AllOf(HasSubstr("WORKER_START_REFUSED"), HasSubstr("AUTH_REFUSED"))));
  EXPECT_FALSE(refused.state.contains("state/worker/w7.wid"));

  // A worker-start reply of only white space counts as no minted id, so the start is refused and
  // nothing is stored.
  auto empty = TestHost([](const Args& args) -> OptText {
    if (args == Args{"whoami", "--json"}) return std::string(R"({"self":{"id":"parent"}})");
    return std::string(" \n");
  });
  on_subagent_start(empty, Payload{{"session_id", "s1"}, {"agent_id", "w7"}});
  EXPECT_THAT(empty.logs, ElementsAre(AllOf(HasSubstr("WORKER_START_REFUSED"), HasSubstr("no minted id"))));
  EXPECT_FALSE(empty.state.contains("state/worker/w7.wid"));

  // The worker registers but its id cannot be stored, and the log still names the registered id.
  auto unmapped = TestHost(testing::worker_stub()).with_failing_state_writes();
  on_subagent_start(unmapped, Payload{{"session_id", "s1"}, {"agent_id", "w7"}});
  EXPECT_THAT(unmapped.logs, ElementsAre(HasSubstr("WORKER_START_UNMAPPED — worker \"parent-w4\" registered")));
}

TEST(WorkerPerch, StopUsesTheMintedIdAndClearsTheMapping) {
  // The stored minted id, not the agent id, is the worker-stop target.
  auto host = TestHost(testing::silent_core()).with_state("state/worker/w7.wid", "parent-w4");
  on_subagent_stop(host, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_THAT(host.call_lines(), ElementsAre("api --adapter claude-kiv worker-stop parent-w4 --session-id s1"));
  // After a successful stop the mapping reads empty.
  EXPECT_EQ(host.state["state/worker/w7.wid"], "");
  EXPECT_THAT(host.logs, IsEmpty());

  // A refused stop leaves the mapping as it was and logs the refusal.
  auto refused = TestHost(testing::silent_core()).with_state("state/worker/w7.wid", "parent-w4").with_refusal("AUTH_REFUSED:parent-w4");
  on_subagent_stop(refused, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_THAT(refused.logs, ElementsAre(AllOf(HasSubstr("WORKER_STOP_REFUSED"), HasSubstr("AUTH_REFUSED"))));
  EXPECT_EQ(refused.state["state/worker/w7.wid"], "parent-w4");

  // With no stored mapping there is nothing to stop: no call, one skip log.
  auto unmapped = TestHost(testing::silent_core());
  on_subagent_stop(unmapped, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_TRUE(unmapped.calls.empty());
  EXPECT_THAT(unmapped.logs, ElementsAre(HasSubstr("WORKER_STOP_SKIP")));
}

TEST(WorkerPerch, MissingAgentIdIsLoudAndCompactionStopIsQuiet) {
  auto start = TestHost(testing::worker_stub());
  // Without agent_id no worker call is made. The skip log quotes the resolved parent and the empty
  // agent id.
  on_subagent_start(start, Payload{{"session_id", "s1"}, {"agent_type", "Explore"}});
  EXPECT_THAT(start.call_lines(), Not(Contains(HasSubstr("worker-st"))));
  EXPECT_THAT(start.logs, ElementsAre(HasSubstr("WORKER_START_SKIP — unresolvable parent (\"parent\") or "
                                                "missing agent_id (\"\")")));
  auto stop = TestHost(testing::worker_stub());
  // A stop without agent_id is skipped the same way, with one log.
  on_subagent_stop(stop, Payload{{"session_id", "s1"}});
  EXPECT_THAT(stop.call_lines(), IsEmpty());
  EXPECT_THAT(stop.logs, ElementsAre(HasSubstr("SKIP")));

  // Claude Code fires SubagentStop for a compaction with an empty agent_type.
  auto compaction = TestHost(testing::worker_stub());
  // An agent_id with an empty agent_type is dropped silently: no call, no log and no state write.
  on_subagent_stop(compaction, Payload{{"session_id", "s1"}, {"agent_id", "abf85ca88fed15f62"}, {"agent_type", ""}});
  EXPECT_TRUE(compaction.calls.empty());
  EXPECT_TRUE(compaction.logs.empty());
  EXPECT_TRUE(compaction.state_writes.empty());
}

TEST(WorkerPerch, StatePathIsSanitised) {
  // Slashes and backslashes are removed from the agent id before it becomes a file name, so
  // ../evil stays under state/worker; dots are kept.
  EXPECT_EQ(core::worker_state_rel("a003345a913f1448b"), "state/worker/a003345a913f1448b.wid");
  EXPECT_EQ(core::worker_state_rel("../evil"), "state/worker/..evil.wid");
  EXPECT_EQ(core::worker_state_rel("a/b\\c"), "state/worker/abc.wid");
}

}  // namespace
}  // namespace ckiv::hook
