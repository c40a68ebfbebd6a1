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

using testing::Args;
using testing::assistant_line;
using ::testing::Contains;
using testing::core_for;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OptText;
using testing::PATH;
using testing::stop_payload;
using testing::TestHost;

Payload pre_payload(std::string tool = "Bash") {
  return Payload{{"session_id", "s1"}, {"transcript_path", PATH}, {"tool_name", tool}};
}

testing::Runner pre_core(const std::string& poll) {
  auto base = core_for();
  return [base, poll](const Args& args) -> OptText {
    if (args.size() > 3 && args[3] == "poll") return poll;
    return base(args);
  };
}

TEST(PreToolUse, SubagentAndUnknownSessionDoNothing) {
  auto host = TestHost(pre_core("")).with_park({"<EVENT from=\"a\">x</EVENT>"});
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

TEST(PreToolUse, ParkedBodiesLeadPollFramesInOneEnvelopeThenCommit) {
  auto host = TestHost(pre_core("<EVENT type=\"message\" from=\"p\" id=\"2\">polled \"q\"</EVENT>"))
                  .with_park({"<EVENT type=\"message\" from=\"k\" id=\"1\">parked</EVENT>"});
  on_pre_tool_use(host, pre_payload());
  const auto lines = host.call_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "api --adapter claude-kiv state busy ep --session-id s1");
  EXPECT_EQ(lines.back(), "api --adapter claude-kiv poll ep --session-id s1 --include-deferred");
  const std::string out = host.out();
  ASSERT_TRUE(out.ends_with("\n"));
  const auto envelope = Payload::parse(out, nullptr, false);
  ASSERT_FALSE(envelope.is_discarded()) << out;
  const std::string context = envelope["hookSpecificOutput"]["additionalContext"];
  EXPECT_EQ(context,
            "<kivc_messages from=\"k\">\nparked\n</kivc_messages>\n<kivc_messages from=\"p\">\npolled \"q\"\n"
            "</kivc_messages>");
  EXPECT_LT(*host.event_index("emit"), *host.event_index("commit:ep"));
}

TEST(PreToolUse, QuietCallStillCommitsAndSpawnGetsTheNotice) {
  auto quiet = TestHost(pre_core(""));
  on_pre_tool_use(quiet, pre_payload());
  EXPECT_EQ(quiet.out(), "");
  EXPECT_THAT(quiet.committed, ElementsAre("ep"));

  for (const std::string tool : {"Agent", "Task"}) {
    auto host = TestHost(pre_core(""));
    on_pre_tool_use(host, pre_payload(tool));
    EXPECT_THAT(host.out(), HasSubstr("run_in_background: true")) << tool;
  }
  EXPECT_FALSE(is_agent_spawn_tool("AgentX"));
  EXPECT_FALSE(is_agent_spawn_tool(""));
}

TEST(PreToolUse, TagSendReportShownNotSelfSent) {
  auto host = TestHost(pre_core(""))
                  .with_file(PATH, assistant_line("@<np ping@>"))
                  .with_state(core::digest_cursor_rel("ep"), "0");
  on_pre_tool_use(host, pre_payload());
  const auto envelope = Payload::parse(host.out(), nullptr, false);
  EXPECT_EQ(envelope["hookSpecificOutput"]["additionalContext"],
            "<kivc_tag_send>\n[tag-send] NO PERCH (not delivered) \u2192 np\n</kivc_tag_send>");
  EXPECT_THAT(host.call_lines(), Not(Contains("send --from ep ep")));
  EXPECT_EQ(host.sleeps, 0u);
  // The section is consumed: Stop does not send it again.
  host.calls.clear();
  on_stop(host, stop_payload());
  EXPECT_THAT(host.call_lines(), Not(Contains("send --from ep np")));
}

TEST(PreToolUse, UnspillableDeliveryStaysParked) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "GO ";
  auto host = TestHost(pre_core(""))
                  .with_env("KIV_ENDPOINT_ID", "ep")
                  .with_state(core::sid_state_rel("ep"), "s1")
                  .with_park({"<EVENT type=\"message\" from=\"k\">" + body + "</EVENT>"})
                  .with_failing_writes();
  host.cap = 1800;
  on_pre_tool_use(host, pre_payload());
  EXPECT_THAT(host.drained, ElementsAre("ep"));
  EXPECT_TRUE(host.committed.empty());
  EXPECT_THAT(host.out(), HasSubstr("GO"));
  EXPECT_THAT(host.logs, Contains("claude-kiv hook: msg park NOT committed for \"ep\" — the over-cap delivery could "
                                  "not be spilled, so staged bodies redeliver on the next drain"));
  EXPECT_THAT(host.call_lines(), Not(Contains("whoami --json")));
}

}  // namespace
}  // namespace ckiv::hook
