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
using testing::TestHost;

using testing::hosted;
using testing::IDLE_S1;
using testing::names;

TEST(Interrupt, EveryReasonHealsThroughReceiveHeal) {
  for (const char* reason : {"stop", "permission_denied", ""}) {
    auto host = TestHost(names("ep"));
    dispatch(host, "Interrupt", Payload{{"session_id", "s1"}, {"reason", reason}});
    EXPECT_THAT(host.call_lines(), ElementsAre("whoami --json", IDLE_S1)) << reason;
    EXPECT_EQ(host.logs.front(),
              "claude-kiv hook: INTERRUPT reason=" + text::log_quoted(reason) + " sid_in_payload=true");
    EXPECT_THAT(host.logs, Contains(HasSubstr("RECEIVE_HEAL (Interrupt)")));
  }

  auto carrier = hosted("s-cur");
  dispatch(carrier, "Interrupt", Payload{{"reason", "stop"}});
  EXPECT_THAT(carrier.call_lines(), ElementsAre("api --adapter claude-kiv state idle ep --session-id s-cur"));

  auto nobody = TestHost(names(""));
  dispatch(nobody, "Interrupt", Payload{{"session_id", "s1"}, {"reason", "stop"}});
  EXPECT_THAT(nobody.call_lines(), ElementsAre("whoami --json"));
  EXPECT_THAT(nobody.logs, Contains(HasSubstr("RECEIVE_HEAL_SKIP (Interrupt)")));
}

}  // namespace
}  // namespace ckiv::hook
