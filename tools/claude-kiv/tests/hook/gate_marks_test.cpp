// The hooks keep the typing gate: real 2.1 payloads open and shut it.
#include "hook/gate_marks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/state_paths.h"
#include "hook/dispatch.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ckiv::testing::TestHost;

// GATE is ep1's gate record path, which all cases read back.
const std::string GATE = core::gate_rel("ep1");

Payload sample(const std::string& name) {
  // This loads a recorded hook payload from the samples directory's payloads folder.
  std::ifstream in(std::string(CLAUDE_KIV_SAMPLES_DIR) + "/payloads/" + name);
  return Payload::parse(in);
}

Payload with(Payload payload, const Payload& changes) {
  // Top-level keys of changes overwrite or add to a copy of payload. Nested objects are replaced
  // whole, not merged.
  for (const auto& [key, value] : changes.items()) payload[key] = value;
  return payload;
}

// The default test host has a silent core and KIV_ENDPOINT_ID set to ep1. Whether ep1 is proven is
// left to each case.
TestHost hosted() { return TestHost(ckiv::testing::silent_core()).with_env("KIV_ENDPOINT_ID", "ep1"); }

std::optional<core::Gate> gate_of(TestHost& host) {
  // This gives nullopt both when no record exists and when parse_gate rejects the text.
  auto text = host.read_state(GATE);
  return text ? core::parse_gate(*text) : std::nullopt;
}

// One event after another through the dispatcher, as Claude Code runs them.
struct Step {
  std::string event;
  Payload payload;
};

core::Gate run(TestHost& host, const std::vector<Step>& steps) {
  // Each step is dispatched in order on the same host, so later run calls continue the same gate.
  // A missing or unparsable record reads back as a default Gate.
  for (const auto& step : steps) dispatch(host, step.event, step.payload);
  return gate_of(host).value_or(core::Gate{});
}

const Payload PRE_BASH = sample("PreToolUse.Bash.json");  // permission_mode "default"
// POST_BASH takes PRE_BASH's tool_use_id so that it ends that exact call.
const Payload POST_BASH = with(sample("PostToolUse.Bash.json"), {{"tool_use_id", PRE_BASH["tool_use_id"]}});
const Payload START = sample("SessionStart.startup.interactive.json");
// A prompt of the session that started: the one that proved it owns the endpoint.
const Payload PROMPT = with(sample("UserPromptSubmit.json"), {{"session_id", START["session_id"]}});
// Each case stores PROMPT_SID as ep1's carrier, so only PROMPT's session counts as proven.
const std::string PROMPT_SID = PROMPT["session_id"];
// Compactions whose transcripts say which kind they were.
const Payload AUTO_COMPACT = with(sample("SessionStart.compact.json"), {{"transcript_path", "/t/auto.jsonl"}});
const Payload MANUAL_COMPACT = with(AUTO_COMPACT, {{"transcript_path", "/t/manual.jsonl"}});

// Each case replays its steps on a fresh host and checks whether the gate is open and which call
// ids it holds. Calls that may ask shut the gate; in bypass mode only questions and mcp__ tools
// still shut it. Ends, denials and turn ends reopen it, and a dialog alone holds it with no call
// id. A proven prompt shuts it for the turn, a new session or manual compaction resets it, an
// automatic compaction keeps it, SessionEnd shuts it, and nothing happens before SessionStart.
TEST(GateMarks, ToolCallsThatMayAskShutTheGateUntilTheirEnd) {
  struct Case {
    std::string what;
    std::vector<Step> steps;
    bool open;
    std::vector<std::string> open_calls;
  };
  const Payload bypass = {{"permission_mode", "bypassPermissions"}};
  const std::string id = PRE_BASH["tool_use_id"];
  const std::vector<Case> cases = {
      {"started", {{"SessionStart", START}}, true, {}},
      {"a Bash call in default mode", {{"SessionStart", START}, {"PreToolUse", PRE_BASH}}, false, {id}},
      {"its PostToolUse", {{"SessionStart", START}, {"PreToolUse", PRE_BASH}, {"PostToolUse", POST_BASH}}, true, {}},
      {"its PostToolUseFailure",
       {{"SessionStart", START},
        {"PreToolUse", PRE_BASH},
        {"PostToolUseFailure", with(sample("PostToolUseFailure.Bash.json"), {{"tool_use_id", id}})}},
       true,
       {}},
      {"another call's end",
       {{"SessionStart", START}, {"PreToolUse", PRE_BASH}, {"PostToolUse", with(POST_BASH, {{"tool_use_id", "x"}})}},
       false,
       {id}},
      {"a Bash call in bypass mode", {{"SessionStart", START}, {"PreToolUse", with(PRE_BASH, bypass)}}, true, {}},
      {"a question in bypass mode",
       {{"SessionStart", START}, {"PreToolUse", with(PRE_BASH, with(bypass, {{"tool_name", "AskUserQuestion"}}))}},
       false,
       {id}},
      {"an MCP tool in bypass mode",
       {{"SessionStart", START}, {"PreToolUse", with(PRE_BASH, with(bypass, {{"tool_name", "mcp__db__q"}}))}},
       false,
       {id}},
      {"a subagent's call",
       {{"SessionStart", START}, {"PreToolUse", sample("PreToolUse.Bash-in-subagent.json")}},
       false,
       {"toolu_mock000114"}},
      {"a denial",
       {{"SessionStart", START}, {"PreToolUse", PRE_BASH}, {"Interrupt", sample("Interrupt.permission_denied.json")}},
       true,
       {}},
      {"the turn's end",
       {{"SessionStart", START}, {"PreToolUse", PRE_BASH}, {"Stop", sample("Stop.interactive.json")}},
       true,
       {}},
      {"a failed turn",
       {{"SessionStart", START}, {"PreToolUse", PRE_BASH}, {"StopFailure", sample("StopFailure.rate_limit.json")}},
       true,
       {}},
      {"a permission dialog, then its approved call's end",
       {{"SessionStart", START},
        {"PreToolUse", PRE_BASH},
        {"PermissionRequest", sample("PermissionRequest.Bash.json")},
        {"PostToolUse", POST_BASH}},
       false,
       {}},
      {"its denial",
       {{"SessionStart", START},
        {"PreToolUse", PRE_BASH},
        {"PermissionRequest", sample("PermissionRequest.Bash.json")},
        {"Interrupt", sample("Interrupt.permission_denied.json")}},
       true,
       {}},
      {"a dialog naming its own call",
       {{"SessionStart", START}, {"PermissionRequest", {{"tool_name", "Bash"}, {"tool_use_id", "p1"}}}},
       false,
       {"p1"}},
      {"that call's end",
       {{"SessionStart", START},
        {"PermissionRequest", {{"tool_name", "Bash"}, {"tool_use_id", "p1"}}},
        {"PostToolUse", {{"tool_use_id", "p1"}}}},
       true,
       {}},
      {"a prompt", {{"SessionStart", START}, {"UserPromptSubmit", PROMPT}}, false, {}},
      {"a prompt of a session without the endpoint's proof",
       {{"SessionStart", START}, {"UserPromptSubmit", with(PROMPT, {{"session_id", "a-descendant"}})}},
       true,
       {}},
      {"its call's end, in bypass mode too",
       {{"SessionStart", START},
        {"UserPromptSubmit", PROMPT},
        {"PreToolUse", PRE_BASH},
        {"PostToolUse", POST_BASH},
        {"PreToolUse", with(PRE_BASH, bypass)},
        {"PostToolUse", POST_BASH}},
       false,
       {}},
      {"its end",
       {{"SessionStart", START}, {"UserPromptSubmit", PROMPT}, {"Stop", sample("Stop.interactive.json")}},
       true,
       {}},
      {"its Esc",
       {{"SessionStart", START}, {"UserPromptSubmit", PROMPT}, {"Interrupt", {{"reason", "stop"}}}},
       true,
       {}},
      {"its failure",
       {{"SessionStart", START}, {"UserPromptSubmit", PROMPT}, {"StopFailure", sample("StopFailure.rate_limit.json")}},
       true,
       {}},
      {"a new session during a turn",
       {{"SessionStart", START}, {"UserPromptSubmit", PROMPT}, {"SessionStart", START}},
       true,
       {}},
      {"a new session", {{"SessionStart", START}, {"PreToolUse", PRE_BASH}, {"SessionStart", START}}, true, {}},
      {"an automatic compaction inside a turn",
       {{"SessionStart", START}, {"UserPromptSubmit", PROMPT}, {"SessionStart", AUTO_COMPACT}},
       false,
       {}},
      {"an automatic compaction during a call",
       {{"SessionStart", START}, {"PreToolUse", PRE_BASH}, {"SessionStart", AUTO_COMPACT}},
       false,
       {id}},
      {"a manual compaction",
       {{"SessionStart", START},
        {"UserPromptSubmit", PROMPT},
        {"PreToolUse", PRE_BASH},
        {"SessionStart", MANUAL_COMPACT}},
       true,
       {}},
      {"its interrupted call",
       {{"SessionStart", START},
        {"UserPromptSubmit", PROMPT},
        {"PreToolUse", PRE_BASH},
        {"PostToolUseFailure",
         with(sample("PostToolUseFailure.Bash.json"), {{"tool_use_id", id}, {"is_interrupt", true}})}},
       true,
       {}},
      {"the session's end", {{"SessionStart", START}, {"SessionEnd", sample("SessionEnd.other.json")}}, false, {}},
      {"no SessionStart yet", {{"PreToolUse", with(PRE_BASH, bypass)}, {"Stop", Payload::object()}}, true, {}},
  };
  for (const auto& c : cases) {
    // Every case starts from the same carrier and both compaction transcripts, so a case depends
    // only on its own steps.
    auto host = hosted()
                    .with_state(core::sid_state_rel("ep1"), PROMPT_SID)
                    .with_file("/t/auto.jsonl", ckiv::testing::compact_boundary_line("auto"))
                    .with_file("/t/manual.jsonl", ckiv::testing::compact_boundary_line("manual"));
    const core::Gate gate = run(host, c.steps);
    EXPECT_EQ(gate.is_open(), c.open) << c.what;
    EXPECT_EQ(gate.open, c.open_calls) << c.what;
    // Every gate lock taken while dispatching must have been released by the end of the case.
    EXPECT_TRUE(host.gate_locks.empty()) << c.what << ": every lock let go";
  }
}

TEST(GateMarks, DialogsWithoutACallOfTheirOwnHoldUntilTheTurnIsCleared) {
  for (const auto& [event, payload] :
       std::vector<std::pair<std::string, Payload>>{{"PermissionRequest", sample("PermissionRequest.Bash.json")},
                                                    {"Elicitation", {{"mcp_server_name", "db"}}}}) {
    auto host = hosted();
    // The sample PermissionRequest names no call of its own, and Elicitation is a dialog too. Each
    // sets the dialog flag, which an unrelated PostToolUse does not clear.
    core::Gate gate = run(host, {{"SessionStart", START}, {event, payload}, {"PostToolUse", POST_BASH}});
    EXPECT_TRUE(gate.dialog) << event;
    EXPECT_FALSE(gate.is_open()) << event;
    // An Esc-style Interrupt clears the turn, and with it the dialog.
    gate = run(host, {{"Interrupt", {{"reason", "stop"}}}});
    EXPECT_TRUE(gate.is_open()) << event;
  }
}

// A background agent's dialog answered while the session waits at its prompt:
// an approval ends the call it asked for; a denial fires nothing until the
// agent stops.
TEST(GateMarks, ABackgroundAgentsDialogHoldsUntilItsCallOrItsAgentEnds) {
  // The subagent's payloads share one agent_id. The approved PostToolUse takes the subagent call's
  // tool_use_id.
  const Payload pre = sample("PreToolUse.Bash-in-subagent.json");
  const Payload agent = {{"agent_id", pre["agent_id"]}};
  const Payload ask = with(sample("PermissionRequest.Bash-in-subagent.json"), agent);
  const Payload approved = with(sample("PostToolUse.Bash-in-subagent.json"), {{"tool_use_id", pre["tool_use_id"]}});
  const Payload stopped = with(sample("SubagentStop.json"), agent);
  // The main turn ends with Stop, so the session is idle when the subagent's call and its dialog
  // arrive.
  const std::vector<Step> idle = {{"SessionStart", START},
                                  {"UserPromptSubmit", PROMPT},
                                  {"Stop", sample("Stop.interactive.json")},
                                  {"PreToolUse", pre},
                                  {"PermissionRequest", ask}};
  struct Case {
    std::string what;
    std::vector<Step> then;
    bool open;
  };
  const std::vector<Case> cases = {
      {"asking", {}, false},
      {"approved", {{"PostToolUse", approved}}, true},
      {"denied, then its agent stops", {{"SubagentStop", stopped}}, true},
      {"another agent stops", {{"SubagentStop", with(stopped, {{"agent_id", "a-other"}})}}, false},
      {"the main session's call ends", {{"PostToolUse", POST_BASH}}, false},
  };
  // Each case replays the idle sequence on a fresh host and then its own steps. Only the matching
  // call's end or the matching agent's stop reopens the gate.
  for (const auto& c : cases) {
    auto host = hosted().with_state(core::sid_state_rel("ep1"), PROMPT_SID);
    run(host, idle);
    const core::Gate gate = run(host, c.then);
    EXPECT_EQ(gate.is_open(), c.open) << c.what;
    EXPECT_TRUE(host.gate_locks.empty()) << c.what;
  }
  // An agent's dialog with no open call of its own holds like any other.
  auto host = hosted();
  // With no prompt or PreToolUse before it, the agent's dialog has no call to end, and its agent's
  // stop does not reopen the gate.
  EXPECT_FALSE(run(host, {{"SessionStart", START}, {"PermissionRequest", ask}, {"SubagentStop", stopped}}).is_open());
}

TEST(GateMarks, TheSessionProcessIsRecordedAndOnlyChangesAreWritten) {
  // SessionStart records the Claude ancestor pid, 777, in the gate record.
  auto host = hosted().with_claude_ancestor_pid("777");
  run(host, {{"SessionStart", START}});
  ASSERT_TRUE(gate_of(host));
  EXPECT_EQ(gate_of(host)->pid, "777");
  const auto writes = host.state_writes.size();
  // Nothing a translator acts on changes: no write.
  run(host, {{"Stop", sample("Stop.interactive.json")},
             {"PostToolUse", POST_BASH},
             {"PreToolUse", with(PRE_BASH, {{"permission_mode", "bypassPermissions"}})}});
  EXPECT_EQ(host.state_writes.size(), writes);
  // One write for the call that may ask, one for its end.
  run(host, {{"PreToolUse", PRE_BASH}, {"PostToolUse", POST_BASH}});
  EXPECT_EQ(host.state_writes.size(), writes + 2);
  // Locked: SessionStart, Stop, the call and its end; a call's end with nothing to close and a call that
  // cannot ask take no lock.
  EXPECT_EQ(host.gate_locks_taken, 4u);
}

TEST(GateMarks, NoEndpointOrAnInheritedOneKeepsNoGate) {
  auto bare = TestHost(ckiv::testing::silent_core());
  // Without KIV_ENDPOINT_ID there is no endpoint, so no gate record is ever written.
  run(bare, {{"SessionStart", START}, {"PreToolUse", PRE_BASH}, {"Interrupt", Payload::object()}});
  EXPECT_FALSE(bare.read_state(GATE));
  // KIV_HOST_PID naming another live claude: this session inherited the id.
  auto inherited = hosted().with_env("KIV_HOST_PID", "999");
  run(inherited, {{"PreToolUse", PRE_BASH}, {"PermissionRequest", Payload::object()}});
  EXPECT_FALSE(inherited.read_state(GATE));
  // Said by the handlers that act on the identity, not on every tool event.
  EXPECT_TRUE(inherited.logs.empty()) << ::testing::PrintToString(inherited.logs);
}

TEST(GateMarks, AGarbageRecordIsReplacedNotTrusted) {
  // Each bad text is either not a gate record or not one that parse_gate accepts.
  for (const std::string bad : {"garbage", "{\"v\":1}", "[1,2]"}) {
    auto host = hosted().with_state(GATE, bad);
    // A call's end has nothing to close in garbage; a tool call writes a sound record.
    core::Gate gate = run(host, {{"PostToolUse", POST_BASH}});
    // A PostToolUse with nothing to close leaves the bad text exactly as it was.
    EXPECT_EQ(host.read_state(GATE), bad);
    gate = run(host, {{"PreToolUse", PRE_BASH}});
    // The PreToolUse replaces it with a sound record that holds one open call. started stays false
    // because no SessionStart was seen.
    EXPECT_FALSE(gate.started) << bad;
    EXPECT_EQ(gate.open.size(), 1u) << bad;
    // Ending that call and then Stop reopens the gate.
    gate = run(host, {{"PostToolUse", POST_BASH}, {"Stop", Payload::object()}});
    EXPECT_TRUE(gate.is_open()) << bad;
  }
}

}  // namespace
}  // namespace ckiv::hook
