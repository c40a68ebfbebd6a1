// PostToolUse over the in-memory host; the delivery with a tool call's result is held for
// PostToolUseFailure too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "hook/events/turn_fixtures.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::Contains;
using testing::core_polling;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PATH;
using testing::silent_core;
using testing::TestHost;

using Handler = void (*)(HookHost&, const Payload&);

// Pairs an event name with its handler and the extra payload fields it needs, so one set of
// delivery tests runs over both handlers.
struct ToolEvent {
  std::string name;
  Handler handler;
  Payload extra;
};

// The failure event carries is_interrupt false because an interrupt takes the heal path instead
// and leaves the park untouched.
const std::vector<ToolEvent> RESULT_EVENTS = {
    {"PostToolUse", on_post_tool_use, Payload::object()},
    {"PostToolUseFailure", on_post_tool_use_failure, Payload{{"is_interrupt", false}}},
};

// Builds a Bash call for session s1. Keys in extra are added, and they overwrite a base key of the
// same name.
Payload tool_payload(const Payload& extra) {
  Payload payload{{"session_id", "s1"}, {"transcript_path", PATH}, {"tool_name", "Bash"}, {"tool_use_id", "t1"}};
  for (const auto& [key, value] : extra.items()) payload[key] = value;
  return payload;
}

// PARKED is a staged body that delivery should drain before anything polled.
const std::string PARKED = "<EVENT type=\"message\" from=\"k\" id=\"1\">parked</EVENT>";

// The parked body comes first and the polled one second, each wrapped in kivc_messages with its
// sender. The whole delivery is printed as one JSON line ending in a newline. The poll includes
// deferred events, no busy mark is made and the park ends empty.
TEST(ToolResultDelivery, ParkedBodiesLeadPollFramesInTheEventsEnvelopeThenCommit) {
  for (const auto& event : RESULT_EVENTS) {
    auto host =
        TestHost(core_polling("<EVENT type=\"message\" from=\"p\" id=\"2\">polled \"q\"</EVENT>")).with_park({PARKED});
    event.handler(host, tool_payload(event.extra));
    EXPECT_THAT(host.call_lines(), Contains("api --adapter claude-kiv poll ep --session-id s1 --include-deferred"))
        << event.name;
    EXPECT_THAT(host.call_lines(), Not(Contains(HasSubstr("state busy")))) << event.name;
    const std::string out = host.out();
    ASSERT_TRUE(out.ends_with("\n")) << event.name;
    const auto envelope = Payload::parse(out, nullptr, false);
    ASSERT_FALSE(envelope.is_discarded()) << out;
    EXPECT_EQ(envelope["hookSpecificOutput"]["hookEventName"], event.name);
    EXPECT_EQ(envelope["hookSpecificOutput"]["additionalContext"],
              "<kivc_messages from=\"k\">\nparked\n</kivc_messages>\n<kivc_messages from=\"p\">\npolled \"q\"\n"
              "</kivc_messages>")
        << event.name;
    // event_index gives positions in the host's event record, so the emit must happen before the
    // commit for ep.
    EXPECT_LT(*host.event_index("emit"), *host.event_index("commit:ep")) << event.name;
    EXPECT_TRUE(host.park.empty()) << event.name;
  }
}

// An empty poll prints nothing but still commits ep.
TEST(ToolResultDelivery, QuietCallsCommitAndPrintNothing) {
  for (const auto& event : RESULT_EVENTS) {
    auto host = TestHost(core_polling(""));
    event.handler(host, tool_payload(event.extra));
    EXPECT_EQ(host.out(), "") << event.name;
    EXPECT_THAT(host.committed, ElementsAre("ep")) << event.name;
  }
}

// Each case is a call whose result does not reach the main model. In each, nothing is drained,
// printed or polled, and the one parked body stays.
TEST(ToolResultDelivery, NothingLeavesTheParkWhereTheResultDoesNotReachTheMainModel) {
  struct Case {
    std::string what;
    Handler handler;
    Payload extra;
  };
  const std::vector<Case> cases = {
      {"a subagent's call", on_post_tool_use, Payload{{"agent_type", "general-purpose"}}},
      {"a subagent's failed call", on_post_tool_use_failure,
       Payload{{"agent_type", "general-purpose"}, {"is_interrupt", false}}},
      // An Esc ends the turn: the heal runs, the park waits for the next prompt.
      {"an interrupted call", on_post_tool_use_failure, Payload{{"is_interrupt", true}}},
  };
  for (const auto& c : cases) {
    auto host = TestHost(core_polling("<EVENT from=\"p\">x</EVENT>")).with_park({PARKED});
    c.handler(host, tool_payload(c.extra));
    EXPECT_TRUE(host.drained.empty()) << c.what;
    EXPECT_EQ(host.out(), "") << c.what;
    EXPECT_THAT(host.call_lines(), Not(Contains(HasSubstr(" poll ")))) << c.what;
    EXPECT_EQ(host.park.size(), 1u) << c.what;
  }
  // With no endpoint found, only whoami runs and nothing is drained.
  auto nobody = TestHost(silent_core()).with_park({PARKED});
  on_post_tool_use(nobody, tool_payload(Payload::object()));
  EXPECT_THAT(nobody.call_lines(), ElementsAre("whoami --json"));
  EXPECT_TRUE(nobody.drained.empty());
}

// 2000 repetitions of "GO " make 6000 characters, far over the cap of 1800, and every write fails,
// so the over-cap delivery cannot be spilled. ep is drained but not committed, the body is still
// printed, and the log explains that the staged bodies come back on the next drain.
TEST(ToolResultDelivery, UnspillableDeliveryStaysParked) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "GO ";
  auto host = TestHost(core_polling(""))
                  .with_env("KIV_ENDPOINT_ID", "ep")
                  .with_state(core::sid_state_rel("ep"), "s1")
                  .with_park({"<EVENT type=\"message\" from=\"k\">" + body + "</EVENT>"})
                  .with_failing_writes();
  host.cap = 1800;
  on_post_tool_use(host, tool_payload(Payload::object()));
  EXPECT_THAT(host.drained, ElementsAre("ep"));
  EXPECT_TRUE(host.committed.empty());
  const auto envelope = Payload::parse(host.out(), nullptr, false);
  EXPECT_EQ(envelope["hookSpecificOutput"]["hookEventName"], "PostToolUse");
  EXPECT_THAT(host.out(), HasSubstr("GO"));
  EXPECT_THAT(host.logs, Contains("claude-kiv hook: msg park NOT committed for \"ep\" — the over-cap delivery could "
                                  "not be spilled, so staged bodies redeliver on the next drain"));
  // The endpoint comes from KIV_ENDPOINT_ID and the session from stored state, so no whoami lookup
  // is needed.
  EXPECT_THAT(host.call_lines(), Not(Contains("whoami --json")));
}

// A Write of the agent's own commune file with a wake marker arms the checkpoint wake.
Payload write_payload(std::string path, std::string content, std::string agent_type = "") {
  // agent_type is set only when given, so the default payload reads as the main agent's call.
  Payload payload = {{"hook_event_name", "PostToolUse"},
                     {"session_id", "s1"},
                     {"cwd", "/p"},
                     {"tool_name", "Write"},
                     {"tool_input", {{"file_path", std::move(path)}, {"content", std::move(content)}}}};
  if (!agent_type.empty()) payload["agent_type"] = std::move(agent_type);
  return payload;
}

// A host with endpoint ep1 set in its environment and a core that answers nothing.
TestHost hosted() { return TestHost(silent_core()).with_env("KIV_ENDPOINT_ID", "ep1"); }

// The calls beside those of the delivery with the tool's result (identity, poll), which its own tests cover.
std::vector<std::string> arming_calls(const TestHost& env) {
  // Keeps only the wake-arming calls by dropping the whoami line and any line containing " poll ".
  auto lines = env.call_lines();
  std::erase_if(lines, [](const std::string& line) {
    return line == "whoami --json" || line.find(" poll ") != std::string::npos;
  });
  return lines;
}

// The directive is the text between the first two markers, here "go now". Text before the first
// marker and after the second is dropped. The park write comes first, then the idle mark, then a
// self-send carrying the directive, fed "wake requested" on stdin. Nothing is printed or logged.
TEST(PostToolUse, ACommuneWriteWithAMarkerParksIdlesAndSelfSendsInThatOrder) {
  auto env = hosted();
  on_post_tool_use(env, write_payload("/p/.claude/ep1-commune.md", "delta !!checkpoint!! go now !!checkpoint!! tail"));
  EXPECT_EQ(env.state_writes, (std::vector<std::pair<std::string, std::string>>{{"state/wake/ep1.park", "go now"}}));
  EXPECT_EQ(arming_calls(env),
            (std::vector<std::string>{
                "api --adapter claude-kiv state idle ep1 --session-id s1",
                R"(send --from ep1 ep1 --json-payload {"wake_arm":"v1","directive":"go now"} --force-native)"}));
  EXPECT_EQ(env.stdins.back(), std::optional<std::string>("wake requested"));
  EXPECT_EQ(env.out(), "");
  EXPECT_TRUE(env.logs.empty());
}

// With a single marker, the park holds "Proceed with next steps" and the send has no directive
// field. A backslash path is matched like a slash one.
TEST(PostToolUse, ASingleMarkerParksTheDefaultButSendsNoDirective) {
  auto env = hosted();
  on_post_tool_use(env, write_payload("C:\\w\\.claude\\ep1-commune.md", "delta !!checkpoint!!"));
  EXPECT_EQ(env.state["state/wake/ep1.park"], "Proceed with next steps");
  EXPECT_EQ(env.call_lines().back(), R"(send --from ep1 ep1 --json-payload {"wake_arm":"v1"} --force-native)");
}

// A failed park write is logged once, and both the idle mark and the self-send still run.
TEST(PostToolUse, AFailedParkWriteIsLoggedAndTheWakeStillArms) {
  auto env = hosted().with_failing_state_writes();
  on_post_tool_use(env, write_payload("/p/.claude/ep1-commune.md", "!!wake!! x !!wake!!"));
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_EQ(env.logs[0],
            "wake-arm: wake park write FAILED for \"ep1\" — stub turn will wake with the default directive");
  EXPECT_EQ(arming_calls(env).size(), 2u);
}

// When the self-send is refused, the parked directive "x" stays and one failure line is logged.
// Nothing is printed.
TEST(PostToolUse, ARefusedArmIsLoggedAndTheWakeStaysParked) {
  auto env = hosted().with_refusal_of("send --from ep1 ep1", "");
  on_post_tool_use(env, write_payload("/p/.claude/ep1-commune.md", "!!wake!! x !!wake!!"));
  EXPECT_EQ(env.state["state/wake/ep1.park"], "x");
  EXPECT_EQ(arming_calls(env).size(), 2u);
  EXPECT_THAT(env.logs, ElementsAre("claude-kiv hook: WAKE_ARM FAILED — the wake_arm self-send of \"ep1\" failed: kiv "
                                    "exited with status 1; no /clear follows, the armed wake waits for the next one"));
  EXPECT_EQ(env.out(), "");
}

// Another file name, a commune write with no marker, and a name with an extra prefix before ep1
// all do nothing.
TEST(PostToolUse, EverythingElseIsASilentNoOp) {
  const Payload quiet[] = {
      write_payload("/p/.claude/notes.md", "!!checkpoint!!"),
      write_payload("/p/.claude/ep1-commune.md", "ordinary delta"),
      write_payload("/p/.claude/xep1-commune.md", "!!checkpoint!!"),
  };
  for (const auto& payload : quiet) {
    auto env = hosted();
    on_post_tool_use(env, payload);
    EXPECT_TRUE(arming_calls(env).empty() && env.state_writes.empty() && env.logs.empty()) << payload.dump();
  }
  // Without an endpoint id, even a marked commune write arms nothing.
  auto bare = TestHost(silent_core());
  on_post_tool_use(bare, write_payload("/p/.claude/ep1-commune.md", "!!checkpoint!!"));
  EXPECT_TRUE(arming_calls(bare).empty() && bare.state_writes.empty());
}

TEST(PostToolUse, AnInheritedAmbientIdIsRefusedBeforeAnythingIsArmed) {
  // A KIV_HOST_PID of 111 that differs from the live ancestor 222 stops arming before any write or
  // call.
  auto env = hosted().with_env("KIV_HOST_PID", "111").with_claude_ancestor_pid("222");
  on_post_tool_use(env, write_payload("/p/.claude/ep1-commune.md", "!!wake!! resume the (b2) gate !!wake!!"));
  EXPECT_TRUE(arming_calls(env).empty());
  EXPECT_TRUE(env.state_writes.empty());

  // When pid 111 is dead the id counts as stale and arming goes on. The park gets the text between
  // the !!wake!! markers, and "ctx" before them is dropped.
  auto stale = hosted().with_env("KIV_HOST_PID", "111").with_claude_ancestor_pid("222").with_dead_pid("111");
  on_post_tool_use(stale,
                   write_payload("C:\\w\\.claude\\ep1-commune.md", "ctx\n!!wake!! resume the (b2) gate !!wake!!"));
  EXPECT_EQ(stale.state["state/wake/ep1.park"], "resume the (b2) gate");
}

// A write carrying agent_type arms nothing and leaves one log line saying WAKE_ARM was skipped.
TEST(PostToolUse, ASubagentsCommuneWriteNeverClearsTheMainSession) {
  auto env = hosted();
  on_post_tool_use(env, write_payload("/p/.claude/ep1-commune.md", "!!checkpoint!!", "general-purpose"));
  EXPECT_TRUE(arming_calls(env).empty());
  EXPECT_TRUE(env.state_writes.empty());
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_NE(env.logs[0].find("WAKE_ARM skipped"), std::string::npos) << env.logs[0];
}

}  // namespace
}  // namespace ckiv::hook
