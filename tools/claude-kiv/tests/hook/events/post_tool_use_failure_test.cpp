// PostToolUseFailure over the in-memory host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hook/events/handlers.h"
#include "hook/events/presence_fixtures.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestHost;

using testing::hosted;
using testing::IDLE_S1;
using testing::names;

// Only a JSON boolean is_interrupt of true heals, through whoami and then the idle mark.
TEST(PostToolUseFailure, OnlyAnInterruptHeals) {
  auto interrupt = TestHost(names("ep"));
  on_post_tool_use_failure(interrupt, Payload{{"session_id", "s1"}, {"is_interrupt", true}});
  EXPECT_THAT(interrupt.call_lines(), ElementsAre("whoami --json", IDLE_S1));
  EXPECT_EQ(interrupt.logs.front(), "claude-kiv hook: POST_TOOL_USE_FAILURE is_interrupt=true sid_in_payload=true");

  // A false flag, the string "true" and an absent flag all produce no idle call. The string case
  // shows the flag must be a real boolean.
  for (const Payload& payload :
       {Payload{{"session_id", "s1"}, {"is_interrupt", false}}, Payload{{"session_id", "s1"}, {"is_interrupt", "true"}},
        Payload{{"session_id", "s1"}}}) {
    auto host = TestHost(names("ep"));
    on_post_tool_use_failure(host, payload);
    EXPECT_THAT(host.call_lines(), Not(Contains(HasSubstr("state idle")))) << payload;
  }

  // Without a session_id in the payload, the heal uses the session the host already holds and
  // skips whoami.
  auto carrier = hosted("s-cur");
  on_post_tool_use_failure(carrier, Payload{{"is_interrupt", true}});
  EXPECT_THAT(carrier.call_lines(), ElementsAre("api --adapter claude-kiv state idle ep --session-id s-cur"));

  // With an endpoint id but no session anywhere, no call is made and the skip is logged.
  auto no_carrier = TestHost(names("")).with_env("KIV_ENDPOINT_ID", "ep");
  on_post_tool_use_failure(no_carrier, Payload{{"is_interrupt", true}});
  EXPECT_TRUE(no_carrier.calls.empty());
  EXPECT_THAT(no_carrier.logs, Contains(HasSubstr("RECEIVE_HEAL_SKIP")));
}

}  // namespace
}  // namespace ckiv::hook
