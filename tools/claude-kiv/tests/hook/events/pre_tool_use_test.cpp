// PreToolUse over the in-memory host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "hook/events/pre_tool_use.h"
#include "hook/events/turn_fixtures.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::assistant_line;
using ::testing::Contains;
using testing::core_polling;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PATH;
using testing::stop_payload;
using testing::TestHost;

// Builds the smallest PreToolUse payload for session s1 on the shared transcript PATH. The tool
// defaults to Bash, and tests add or override fields such as agent_type.
Payload pre_payload(std::string tool = "Bash") {
  return Payload{{"session_id", "s1"}, {"transcript_path", PATH}, {"tool_name", tool}};
}

// Two early exits. A payload carrying agent_type (a subagent) reaches the core not at all and
// leaves no drain, output or log. A core whose whoami names no endpoint stops right after that
// single call, and the park is not drained.
TEST(PreToolUse, SubagentAndUnknownSessionDoNothing) {
  auto host = TestHost(core_polling("")).with_park({"<EVENT from=\"a\">x</EVENT>"});
  auto payload = pre_payload();
  payload["agent_type"] = "general-purpose";
  on_pre_tool_use(host, payload);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.drained.empty());
  EXPECT_EQ(host.out(), "");
  EXPECT_TRUE(host.logs.empty());

  auto nobody = TestHost(testing::silent_core()).with_park({"<EVENT from=\"a\">x</EVENT>"});
  on_pre_tool_use(nobody, pre_payload());
  EXPECT_THAT(nobody.call_lines(), ElementsAre("whoami --json"));
  EXPECT_TRUE(nobody.drained.empty());
}

TEST(PreToolUse, LeavesTheParkAndThePendingFramesToTheCallsResult) {
  // A context given here is dropped when the call is denied: nothing is handed over yet.
  auto host = TestHost(core_polling("<EVENT type=\"message\" from=\"p\" id=\"2\">polled</EVENT>"))
                  .with_park({"<EVENT type=\"message\" from=\"k\" id=\"1\">parked</EVENT>"});
  // One parked frame and one polled frame are both waiting. The handler only asks whoami and marks
  // ep busy; it drains and commits neither frame and prints nothing, so the park still holds its
  // single entry.
  on_pre_tool_use(host, pre_payload());
  EXPECT_THAT(host.call_lines(),
              ElementsAre("whoami --json", "api --adapter claude-kiv state busy ep --session-id s1"));
  EXPECT_TRUE(host.drained.empty());
  EXPECT_TRUE(host.committed.empty());
  EXPECT_EQ(host.out(), "");
  EXPECT_EQ(host.park.size(), 1u);
}

TEST(PreToolUse, SpawnGetsTheNotice) {
  // Both spawn tool names get an additionalContext naming run_in_background: true.
  for (const std::string tool : {"Agent", "Task"}) {
    auto host = TestHost(core_polling(""));
    on_pre_tool_use(host, pre_payload(tool));
    const auto envelope = Payload::parse(host.out(), nullptr, false);
    EXPECT_THAT(envelope["hookSpecificOutput"]["additionalContext"].get<std::string>(),
                HasSubstr("run_in_background: true"))
        << tool;
  }
  // The name match is exact: a longer name or an empty one is not a spawn tool.
  EXPECT_FALSE(is_agent_spawn_tool("AgentX"));
  EXPECT_FALSE(is_agent_spawn_tool(""));
}

TEST(PreToolUse, TagSendReportShownNotSelfSent) {
  auto host = TestHost(core_polling(""))
                  .with_file(PATH, assistant_line("@<np ping@>"))
                  .with_state(core::digest_cursor_rel("ep"), "0");
  // With the digest cursor at 0, the transcript's tag-send to np is reported in context as not
  // delivered, since there is no perch. The handler sends nothing to ep itself and never sleeps.
  on_pre_tool_use(host, pre_payload());
  const auto envelope = Payload::parse(host.out(), nullptr, false);
  EXPECT_EQ(envelope["hookSpecificOutput"]["additionalContext"],
            "<kivc_tag_send>\n[tag-send] NO PERCH (not delivered) \u2192 np\n</kivc_tag_send>");
  EXPECT_THAT(host.call_lines(), Not(Contains("send --from ep ep")));
  EXPECT_EQ(host.sleeps, 0u);
  // The section is consumed: Stop does not send it again.
  host.calls.clear();
  // Stop after this PreToolUse must not send to np, because the tag-send section was already
  // consumed.
  on_stop(host, stop_payload());
  EXPECT_THAT(host.call_lines(), Not(Contains("send --from ep np")));
}

}  // namespace
}  // namespace ckiv::hook
