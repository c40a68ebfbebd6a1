// Delivery with a tool call's result (PostToolUse, PostToolUseFailure) over the in-memory host.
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
using testing::TestHost;

using Handler = void (*)(HookHost&, const Payload&);

struct ToolEvent {
  std::string name;
  Handler handler;
  Payload extra;
};

const std::vector<ToolEvent> RESULT_EVENTS = {
    {"PostToolUse", on_post_tool_use, Payload::object()},
    {"PostToolUseFailure", on_post_tool_use_failure, Payload{{"is_interrupt", false}}},
};

Payload tool_payload(const Payload& extra) {
  Payload payload{{"session_id", "s1"}, {"transcript_path", PATH}, {"tool_name", "Bash"}, {"tool_use_id", "t1"}};
  for (const auto& [key, value] : extra.items()) payload[key] = value;
  return payload;
}

const std::string PARKED = "<EVENT type=\"message\" from=\"k\" id=\"1\">parked</EVENT>";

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
    EXPECT_LT(*host.event_index("emit"), *host.event_index("commit:ep")) << event.name;
    EXPECT_TRUE(host.park.empty()) << event.name;
  }
}

TEST(ToolResultDelivery, QuietCallsCommitAndPrintNothing) {
  for (const auto& event : RESULT_EVENTS) {
    auto host = TestHost(core_polling(""));
    event.handler(host, tool_payload(event.extra));
    EXPECT_EQ(host.out(), "") << event.name;
    EXPECT_THAT(host.committed, ElementsAre("ep")) << event.name;
  }
}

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
  auto nobody = TestHost(testing::silent_core()).with_park({PARKED});
  on_post_tool_use(nobody, tool_payload(Payload::object()));
  EXPECT_THAT(nobody.call_lines(), ElementsAre("whoami --json"));
  EXPECT_TRUE(nobody.drained.empty());
}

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
  EXPECT_THAT(host.call_lines(), Not(Contains("whoami --json")));
}

}  // namespace
}  // namespace ckiv::hook
