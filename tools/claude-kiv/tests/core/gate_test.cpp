/*
 * Tests the gate record: its JSON rendering and strict parsing, the is_open rule,
 * tool_can_show_dialog, and the transition functions. Each transition takes a Gate, an event and a
 * timestamp, and returns a new Gate. The tests chain these calls in the order hook events would
 * arrive and read fields off each returned value, so no shared gate is ever mutated. The since
 * field holds the time the gate last became open, and most checks pin down when it moves and when
 * it is kept.
 */
#include "core/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ckiv::core {
namespace {

// Builds the baseline open gate: started, pid "4242", no open calls, no dialog and no turn. since
// defaults to 100 so the transition tests can tell a moved timestamp from a kept one.
Gate started_gate(std::uint64_t since = 100) {
  Gate gate;
  gate.started = true;
  gate.pid = "4242";
  gate.since = since;
  return gate;
}

TEST(Gate, ARecordRoundTripsAndOnlyWellFormedRecordsParse) {
  Gate gate = started_gate();
  // The second id holds a quote and a newline, so the round trip also proves that rendering
  // escapes them.
  gate.open = {"toolu_1", "to\"lu\n2"};
  gate.agents = {{"toolu_1", "a1"}};
  gate.dialog = true;
  gate.turn = true;
  EXPECT_EQ(parse_gate(render_gate(gate)), gate);
  // The exact render shows the keys in sorted order, a version field v of 1, and no agents key
  // while the map is empty.
  EXPECT_EQ(render_gate(started_gate()),
            R"({"dialog":false,"open":[],"pid":"4242","since":100,"started":true,"turn":false,"v":1})");
  // A record from before turns were kept reads as no turn running.
  EXPECT_EQ(parse_gate(R"({"v":1,"started":true,"pid":"4242","open":[],"dialog":false,"since":100})"), started_gate());

  // Each text must be rejected whole. The cases are a wrong or missing v, a field of the wrong
  // type, a negative since, a missing dialog, agents given as an array or with a non-string value,
  // and input longer than GATE_MAX_BYTES even when valid JSON follows the padding. A missing turn
  // is accepted, but a missing dialog is not.
  const std::vector<std::string> not_records = {
      "",
      "garbage",
      "[]",
      R"({"v":2,"started":true,"pid":"1","open":[],"dialog":false,"since":1})",
      R"({"started":true,"pid":"1","open":[],"dialog":false,"since":1})",
      R"({"v":1,"started":"yes","pid":"1","open":[],"dialog":false,"since":1})",
      R"({"v":1,"started":true,"pid":1,"open":[],"dialog":false,"since":1})",
      R"({"v":1,"started":true,"pid":"1","open":[7],"dialog":false,"since":1})",
      R"({"v":1,"started":true,"pid":"1","open":[],"dialog":false,"since":-1})",
      R"({"v":1,"started":true,"pid":"1","open":[],"since":1})",
      R"({"v":1,"started":true,"pid":"1","turn":"yes","open":[],"dialog":false,"since":1})",
      R"({"v":1,"started":true,"pid":"1","open":["t"],"agents":["t"],"dialog":false,"since":1})",
      R"({"v":1,"started":true,"pid":"1","open":["t"],"agents":{"t":1},"dialog":false,"since":1})",
      std::string(GATE_MAX_BYTES + 1, ' ') + R"({"v":1,"started":true,"pid":"1","open":[],"dialog":false,"since":1})",
  };
  // substr(0, 80) keeps the failure message short for the padded case.
  for (const auto& text : not_records) EXPECT_EQ(parse_gate(text), std::nullopt) << text.substr(0, 80);
}

// is_open needs started with no open tool call, no dialog and no turn; a default Gate is not
// started, so it is shut.
TEST(Gate, OpenOnlyWhenStartedWithNothingInFront) {
  EXPECT_FALSE(Gate{}.is_open());
  EXPECT_TRUE(started_gate().is_open());
  Gate tool = started_gate();
  tool.open = {"t"};
  EXPECT_FALSE(tool.is_open());
  Gate dialog = started_gate();
  dialog.dialog = true;
  EXPECT_FALSE(dialog.is_open());
  Gate turn = started_gate();
  turn.turn = true;
  EXPECT_FALSE(turn.is_open());
}

// Only bypassPermissions stops dialogs. Even then AskUserQuestion, ExitPlanMode and names starting
// "mcp__" with two underscores can still show one, while "mcp_db" with one underscore cannot. An
// empty mode acts like default.
TEST(Gate, WhichToolCallsCanShowADialog) {
  struct Case {
    std::string tool, mode;
    bool can;
  };
  const std::vector<Case> cases = {
      {"Bash", "default", true},
      {"Read", "acceptEdits", true},
      {"Bash", "plan", true},
      {"Bash", "", true},
      {"Bash", "bypassPermissions", false},
      {"Write", "bypassPermissions", false},
      {"AskUserQuestion", "bypassPermissions", true},
      {"ExitPlanMode", "bypassPermissions", true},
      {"mcp__db__query", "bypassPermissions", true},
      {"mcp_db", "bypassPermissions", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_can_show_dialog(c.tool, c.mode), c.can) << c.tool << " " << c.mode;
}

TEST(Gate, TransitionsKeepTheOpeningTimeOnlyWhileItStaysOpen) {
  const Gate idle = started_gate(100);
  // A tool call shuts it; its end opens it anew.
  const Gate busy = gate_tool_opened(idle, "t1", 200);
  EXPECT_EQ(busy.open, std::vector<std::string>{"t1"});
  // Opening an id that is already open leaves the list unchanged, so repeated start events do not
  // stack.
  EXPECT_EQ(gate_tool_opened(busy, "t1", 250).open, busy.open);
  const Gate two = gate_tool_opened(busy, "t2", 260);
  // Closing one of two open calls keeps the gate shut.
  EXPECT_FALSE(gate_tool_closed(two, "t1", 300).is_open());
  const Gate reopened = gate_tool_closed(busy, "t1", 300);
  EXPECT_TRUE(reopened.is_open());
  // Closing the last call reopens the gate and stamps since with the close time, 300, in place of
  // the earlier 100.
  EXPECT_EQ(reopened.since, 300u);
  // Nothing that keeps it open moves the time it opened.
  EXPECT_EQ(gate_tool_closed(idle, "unknown", 400).since, 100u);
  EXPECT_EQ(gate_cleared(idle, std::string("4242"), 400).since, 100u);
  EXPECT_EQ(gate_started(idle, "4242", 400).since, 100u);
  // A new session process is a new opening.
  EXPECT_EQ(gate_started(idle, "5151", 400).since, 400u);

  // A dialog alone shuts the gate; a tool opened during it adds a second reason to stay shut.
  Gate dialog = gate_dialog_opened(idle, 500);
  EXPECT_FALSE(dialog.is_open());
  dialog = gate_tool_opened(dialog, "t3", 510);
  // Clearing without a pid drops the dialog and the open tool at once, reopens with since 600, and
  // keeps the recorded pid.
  const Gate cleared = gate_cleared(dialog, std::nullopt, 600);
  EXPECT_TRUE(cleared.is_open());
  EXPECT_EQ(cleared.since, 600u);
  EXPECT_EQ(cleared.pid, "4242");

  // A turn shuts it through its tool calls until it is cleared.
  const Gate turn = gate_turn_started(idle, 520);
  // Starting a turn writes its start time, 520, into since even though the gate is now shut.
  EXPECT_FALSE(turn.is_open());
  EXPECT_EQ(turn.since, 520u);
  // A tool call that opens and closes inside the turn does not reopen the gate, because the turn
  // flag still holds it shut.
  EXPECT_FALSE(gate_tool_closed(gate_tool_opened(turn, "t4", 530), "t4", 540).is_open());
  const Gate after_turn = gate_cleared(turn, std::nullopt, 550);
  EXPECT_TRUE(after_turn.is_open());
  EXPECT_EQ(after_turn.since, 550u);
  // Both a restart with the same pid and gate_ended drop the turn flag.
  EXPECT_FALSE(gate_started(turn, "4242", 560).turn);
  EXPECT_FALSE(gate_ended(turn, 560).turn);

  // Ending clears started, and that alone shuts the gate.
  const Gate ended = gate_ended(idle, 700);
  EXPECT_FALSE(ended.is_open());
  EXPECT_FALSE(ended.started);
  // A clear from a live session heals a record that lost its start.
  EXPECT_TRUE(gate_cleared(Gate{}, std::string("77"), 800).is_open());
  // Without a pid, a clear cannot mark a never-started record as started, so it stays shut.
  EXPECT_FALSE(gate_cleared(Gate{}, std::nullopt, 800).is_open());
}

TEST(Gate, OpenToolCallsAreBoundedOldestFirst) {
  Gate gate = started_gate();
  // Opens GATE_MAX_OPEN + 5 calls, each with agent "agent". Only the newest GATE_MAX_OPEN remain,
  // so t0 to t4 are dropped and t5 is at the front.
  for (std::size_t i = 0; i < GATE_MAX_OPEN + 5; ++i) {
    gate = gate_tool_opened(gate, "t" + std::to_string(i), 100 + i, "agent");
  }
  ASSERT_EQ(gate.open.size(), GATE_MAX_OPEN);
  EXPECT_EQ(gate.open.front(), "t5");
  // A dropped call leaves no agent behind.
  EXPECT_EQ(gate.agents.size(), GATE_MAX_OPEN);
  EXPECT_FALSE(gate.agents.contains("t4"));
  // A list cut down to its bound still shuts the gate.
  EXPECT_FALSE(gate.is_open());
}

}  // namespace
}  // namespace ckiv::core
