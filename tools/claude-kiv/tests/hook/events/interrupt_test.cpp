// Interrupt over the in-memory host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hook/dispatch.h"
#include "hook/events/handlers.h"
#include "hook/events/presence_fixtures.h"
#include "support/test_host.h"
#include "text/log_quote.h"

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

// Every reason, including an empty one, takes the same path: a whoami lookup, then the idle mark.
// The first log line quotes the reason through log_quoted.
TEST(Interrupt, EveryReasonHealsThroughReceiveHeal) {
  for (const char* reason : {"stop", "permission_denied", ""}) {
    auto host = TestHost(names("ep"));
    dispatch(host, "Interrupt", Payload{{"session_id", "s1"}, {"reason", reason}});
    EXPECT_THAT(host.call_lines(), ElementsAre("whoami --json", IDLE_S1)) << reason;
    EXPECT_EQ(host.logs.front(),
              "claude-kiv hook: INTERRUPT reason=" + text::log_quoted(reason) + " sid_in_payload=true");
    EXPECT_THAT(host.logs, Contains(HasSubstr("RECEIVE_HEAL (Interrupt)")));
  }

  // With no session_id in the payload, the idle mark uses the session the host already holds, and
  // no whoami call is made.
  auto carrier = hosted("s-cur");
  dispatch(carrier, "Interrupt", Payload{{"reason", "stop"}});
  EXPECT_THAT(carrier.call_lines(), ElementsAre("api --adapter claude-kiv state idle ep --session-id s-cur"));

  // When whoami yields no endpoint, only the lookup runs and the skip is logged.
  auto nobody = TestHost(names(""));
  dispatch(nobody, "Interrupt", Payload{{"session_id", "s1"}, {"reason", "stop"}});
  EXPECT_THAT(nobody.call_lines(), ElementsAre("whoami --json"));
  EXPECT_THAT(nobody.logs, Contains(HasSubstr("RECEIVE_HEAL_SKIP (Interrupt)")));
}

// The hook's heal of an interrupt latches the watcher for the session, so the
// marker it leaves in the transcript is not healed a second time.
TEST(Interrupt, AHealedInterruptLatchesTheWatcher) {
  // Answers whoami with endpoint ep and returns nothing for every other call, so the idle mark
  // fails after identity succeeds.
  const testing::Runner idle_fails = [](const Args& args) -> OptText {
    if (args == Args{"whoami", "--json"}) return R"({"self":{"id":"ep"}})";
    return std::nullopt;
  };
  // The latch is the state file for endpoint ep holding session s1.
  const std::pair<std::string, std::string> latch = {"state/watch/ep.latch", "s1"};
  struct Case {
    std::string what;
    testing::Runner core;
    std::string event;
    Payload payload;
    bool latched;
  };
  const Payload interrupt{{"session_id", "s1"}, {"reason", "permission_denied"}};
  const Payload tool_interrupt{{"session_id", "s1"}, {"is_interrupt", true}};
  // Both kinds of interrupt latch only when the heal succeeds. A failed idle mark, a missing
  // endpoint or a StopFailure leave no latch.
  const std::vector<Case> cases = {
      {"Interrupt healed", names("ep"), "Interrupt", interrupt, true},
      {"PostToolUseFailure interrupt healed", names("ep"), "PostToolUseFailure", tool_interrupt, true},
      {"the idle mark failed", idle_fails, "Interrupt", interrupt, false},
      {"no endpoint to heal", names(""), "Interrupt", interrupt, false},
      {"a failed stop is no interrupt", names("ep"), "StopFailure", Payload{{"session_id", "s1"}}, false},
  };
  for (const auto& c : cases) {
    auto host = TestHost(c.core);
    dispatch(host, c.event, c.payload);
    if (c.latched) {
      EXPECT_THAT(host.state_writes, Contains(latch)) << c.what;
    } else {
      EXPECT_THAT(host.state_writes, Not(Contains(latch))) << c.what;
    }
  }
}

}  // namespace
}  // namespace ckiv::hook
