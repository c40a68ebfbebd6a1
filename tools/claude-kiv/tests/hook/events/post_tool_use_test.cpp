// PostToolUse over the in-memory host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hook/events/handlers.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::silent_core;
using testing::TestHost;

Payload write_payload(std::string path, std::string content, std::string agent_type = "") {
  Payload payload = {{"hook_event_name", "PostToolUse"},
                     {"session_id", "s1"},
                     {"cwd", "/p"},
                     {"tool_name", "Write"},
                     {"tool_input", {{"file_path", std::move(path)}, {"content", std::move(content)}}}};
  if (!agent_type.empty()) payload["agent_type"] = std::move(agent_type);
  return payload;
}

TestHost hosted() { return TestHost(silent_core()).with_env("KIV_ENDPOINT_ID", "ep1"); }

TEST(PostToolUse, ACommuneWriteWithAMarkerParksIdlesAndSelfSendsInThatOrder) {
  auto env = hosted();
  on_post_tool_use(env, write_payload("/p/.claude/ep1-commune.md", "delta !!checkpoint!! go now !!checkpoint!! tail"));
  EXPECT_EQ(env.state_writes, (std::vector<std::pair<std::string, std::string>>{{"state/wake/ep1.park", "go now"}}));
  EXPECT_EQ(env.call_lines(),
            (std::vector<std::string>{
                "api --adapter claude-kiv state idle ep1 --session-id s1",
                R"(send --from ep1 ep1 --json-payload {"wake_arm":"v1","directive":"go now"} --force-native)"}));
  EXPECT_EQ(env.stdins[1], std::optional<std::string>("wake requested"));
  EXPECT_EQ(env.out(), "");
  EXPECT_TRUE(env.logs.empty());
}

TEST(PostToolUse, ASingleMarkerParksTheDefaultButSendsNoDirective) {
  auto env = hosted();
  on_post_tool_use(env, write_payload("C:\\w\\.claude\\ep1-commune.md", "delta !!checkpoint!!"));
  EXPECT_EQ(env.state["state/wake/ep1.park"], "Proceed with next steps");
  EXPECT_EQ(env.call_lines().back(), R"(send --from ep1 ep1 --json-payload {"wake_arm":"v1"} --force-native)");
}

TEST(PostToolUse, AFailedParkWriteIsLoggedAndTheWakeStillArms) {
  auto env = hosted().with_failing_state_writes();
  on_post_tool_use(env, write_payload("/p/.claude/ep1-commune.md", "!!wake!! x !!wake!!"));
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_EQ(env.logs[0],
            "wake-arm: wake park write FAILED for \"ep1\" — stub turn will wake with the default directive");
  EXPECT_EQ(env.calls.size(), 2u);
}

TEST(PostToolUse, EverythingElseIsASilentNoOp) {
  const Payload quiet[] = {
      write_payload("/p/.claude/notes.md", "!!checkpoint!!"),
      write_payload("/p/.claude/ep1-commune.md", "ordinary delta"),
      write_payload("/p/.claude/xep1-commune.md", "!!checkpoint!!"),
  };
  for (const auto& payload : quiet) {
    auto env = hosted();
    on_post_tool_use(env, payload);
    EXPECT_TRUE(env.calls.empty() && env.state_writes.empty() && env.logs.empty()) << payload.dump();
  }
  auto bare = TestHost(silent_core());
  on_post_tool_use(bare, write_payload("/p/.claude/ep1-commune.md", "!!checkpoint!!"));
  EXPECT_TRUE(bare.calls.empty() && bare.state_writes.empty());
}

TEST(PostToolUse, AnInheritedAmbientIdIsRefusedBeforeAnythingIsArmed) {
  auto env = hosted().with_env("KIV_HOST_PID", "111").with_claude_ancestor_pid("222");
  on_post_tool_use(env, write_payload("/p/.claude/ep1-commune.md", "!!wake!! resume the (b2) gate !!wake!!"));
  EXPECT_TRUE(env.calls.empty());
  EXPECT_TRUE(env.state_writes.empty());

  auto stale = hosted().with_env("KIV_HOST_PID", "111").with_claude_ancestor_pid("222").with_dead_pid("111");
  on_post_tool_use(stale,
                   write_payload("C:\\w\\.claude\\ep1-commune.md", "ctx\n!!wake!! resume the (b2) gate !!wake!!"));
  EXPECT_EQ(stale.state["state/wake/ep1.park"], "resume the (b2) gate");
}

TEST(PostToolUse, ASubagentsCommuneWriteNeverClearsTheMainSession) {
  auto env = hosted();
  on_post_tool_use(env, write_payload("/p/.claude/ep1-commune.md", "!!checkpoint!!", "general-purpose"));
  EXPECT_TRUE(env.calls.empty());
  EXPECT_TRUE(env.state_writes.empty());
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_NE(env.logs[0].find("WAKE_ARM skipped"), std::string::npos) << env.logs[0];
}

}  // namespace
}  // namespace ckiv::hook
