// SubagentStart and SubagentStop: the worker perch of a subagent, minted at its start and stopped at its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::AllOf;
using testing::Args;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::OptText;
using testing::TestHost;

// worker_stub resolves the parent through whoami. worker-start gets the parent id, the session,
// the agent id and the agent type. The minted reply is stored at the agent's worker state path.
TEST(WorkerPerch, StartMintsAndPersists) {
  auto host = TestHost(testing::worker_stub());
  on_subagent_start(host, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_THAT(
      host.call_lines(),
      Contains("api --adapter claude-kiv worker-start parent --session-id s1 --agent-id w7 --agent-type Explore"));
  EXPECT_EQ(host.state["state/worker/w7.wid"], "parent-w4");
  EXPECT_THAT(host.logs, IsEmpty());

  // A KIV_ENDPOINT_ID backed by a matching session carrier makes ep the parent without a whoami
  // call. With no agent_type in the payload, the --agent-type flag is left off.
  auto verified =
      TestHost(testing::worker_stub()).with_env("KIV_ENDPOINT_ID", "ep").with_state(core::sid_state_rel("ep"), "s1");
  on_subagent_start(verified, Payload{{"session_id", "s1"}, {"agent_id", "w7"}});
  EXPECT_THAT(verified.call_lines(),
              ElementsAre("api --adapter claude-kiv worker-start ep --session-id s1 --agent-id w7"));
}

TEST(WorkerPerch, RefusalsAndEmptyRepliesAreLoud) {
  // with_refusal_of makes worker-start answer AUTH_REFUSED. The hook logs one line that carries
  // both the WORKER_START_REFUSED marker and the refusal, and it writes no mapping.
  auto refused =
      TestHost(testing::worker_stub()).with_refusal_of("api --adapter claude-kiv worker-start", "AUTH_REFUSED:parent");
  on_subagent_start(refused, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_THAT(refused.logs, ElementsAre(AllOf(HasSubstr("WORKER_START_REFUSED"), HasSubstr("AUTH_REFUSED"))));
  EXPECT_FALSE(refused.state.contains("state/worker/w7.wid"));

  // Every call but whoami gets a whitespace-only reply. A blank minted id is handled as a refusal,
  // and no mapping is stored.
  auto empty = TestHost([](const Args& args) -> OptText {
    if (args == Args{"whoami", "--json"}) return std::string(R"({"self":{"id":"parent"}})");
    return std::string(" \n");
  });
  on_subagent_start(empty, Payload{{"session_id", "s1"}, {"agent_id", "w7"}});
  EXPECT_THAT(empty.logs, ElementsAre(AllOf(HasSubstr("WORKER_START_REFUSED"), HasSubstr("no minted id"))));
  EXPECT_FALSE(empty.state.contains("state/worker/w7.wid"));

  // The worker is registered, but the agent-to-worker mapping cannot be saved. The log names the
  // minted id "parent-w4" so the worker can still be traced.
  auto unmapped = TestHost(testing::worker_stub()).with_failing_state_writes();
  on_subagent_start(unmapped, Payload{{"session_id", "s1"}, {"agent_id", "w7"}});
  EXPECT_THAT(unmapped.logs, ElementsAre(HasSubstr("WORKER_START_UNMAPPED — worker \"parent-w4\" registered")));
}

TEST(WorkerPerch, StopUsesTheMintedIdAndClearsTheMapping) {
  // Stop reads the stored mapping and calls worker-stop with the minted id, not the agent id. It
  // then clears the mapping by writing an empty string.
  auto host = TestHost(testing::silent_core()).with_state("state/worker/w7.wid", "parent-w4");
  on_subagent_stop(host, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_THAT(host.call_lines(), ElementsAre("api --adapter claude-kiv worker-stop parent-w4 --session-id s1"));
  EXPECT_EQ(host.state["state/worker/w7.wid"], "");
  EXPECT_THAT(host.logs, IsEmpty());

  // A refused worker-stop leaves the mapping as it was and logs the refusal.
  auto refused = TestHost(testing::silent_core())
                     .with_state("state/worker/w7.wid", "parent-w4")
                     .with_refusal_of("api --adapter claude-kiv worker-stop", "AUTH_REFUSED:parent-w4");
  on_subagent_stop(refused, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_THAT(refused.logs, ElementsAre(AllOf(HasSubstr("WORKER_STOP_REFUSED"), HasSubstr("AUTH_REFUSED"))));
  EXPECT_EQ(refused.state["state/worker/w7.wid"], "parent-w4");

  // With no mapping for w7 there is nothing to stop. No core call is made, not even whoami, and
  // only a WORKER_STOP_SKIP line is logged.
  auto unmapped = TestHost(testing::silent_core());
  on_subagent_stop(unmapped, Payload{{"session_id", "s1"}, {"agent_id", "w7"}, {"agent_type", "Explore"}});
  EXPECT_TRUE(unmapped.calls.empty());
  EXPECT_THAT(unmapped.logs, ElementsAre(HasSubstr("WORKER_STOP_SKIP")));
}

TEST(WorkerPerch, MissingAgentIdIsLoudAndCompactionStopIsQuiet) {
  auto start = TestHost(testing::worker_stub());
  // With no agent_id no worker call is made. The skip line still quotes the resolved parent
  // "parent" and the empty agent id.
  on_subagent_start(start, Payload{{"session_id", "s1"}, {"agent_type", "Explore"}});
  EXPECT_THAT(start.call_lines(), Not(Contains(HasSubstr("worker-st"))));
  EXPECT_THAT(start.logs, ElementsAre(HasSubstr("WORKER_START_SKIP — unresolvable parent (\"parent\") or "
                                                "missing agent_id (\"\")")));
  auto stop = TestHost(testing::worker_stub());
  // A stop without agent_id makes no call and logs one SKIP line.
  on_subagent_stop(stop, Payload{{"session_id", "s1"}});
  EXPECT_THAT(stop.call_lines(), IsEmpty());
  EXPECT_THAT(stop.logs, ElementsAre(HasSubstr("SKIP")));

  // Claude Code fires SubagentStop for a compaction with an empty agent_type.
  auto compaction = TestHost(testing::worker_stub());
  on_subagent_stop(compaction, Payload{{"session_id", "s1"}, {"agent_id", "abf85ca88fed15f62"}, {"agent_type", ""}});
  // This stop carries an agent_id that has no mapping. Unlike the unmapped stop above, it stays
  // fully silent: no calls, no logs and no state writes.
  EXPECT_TRUE(compaction.calls.empty());
  EXPECT_TRUE(compaction.logs.empty());
  EXPECT_TRUE(compaction.state_writes.empty());
}

TEST(WorkerPerch, StatePathIsSanitised) {
  // worker_state_rel drops '/' and '\\' from the agent id but keeps dots. So "../evil" becomes
  // "..evil" and the path stays inside state/worker.
  EXPECT_EQ(core::worker_state_rel("a003345a913f1448b"), "state/worker/a003345a913f1448b.wid");
  EXPECT_EQ(core::worker_state_rel("../evil"), "state/worker/..evil.wid");
  EXPECT_EQ(core::worker_state_rel("a/b\\c"), "state/worker/abc.wid");
}

}  // namespace
}  // namespace ckiv::hook
