// PermissionRequest over the in-memory host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/gate.h"
#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::silent_core;
using testing::TestHost;

// A request with a tool_use_id shuts the gate with that id in its open list and dialog false. One
// without an id shuts it as a dialog with an empty open list. In both cases the gate reports
// closed, no gate lock is taken and nothing is printed.
TEST(PermissionRequest, ShutsTheGateForItsCallElseAsADialog) {
  struct Case {
    Payload payload;
    std::vector<std::string> open;
    bool dialog;
  };
  const std::vector<Case> cases = {
      {{{"tool_name", "Bash"}, {"tool_use_id", "p1"}}, {"p1"}, false},
      {{{"tool_name", "Bash"}}, {}, true},
  };
  for (const auto& [payload, open, dialog] : cases) {
    auto host = TestHost(silent_core()).with_env("KIV_ENDPOINT_ID", "ep1");
    on_permission_request(host, payload);
    const auto gate = core::parse_gate(host.read_state(core::gate_rel("ep1")).value_or(""));
    ASSERT_TRUE(gate) << payload;
    EXPECT_EQ(gate->open, open) << payload;
    EXPECT_EQ(gate->dialog, dialog) << payload;
    EXPECT_FALSE(gate->is_open()) << payload;
    EXPECT_TRUE(host.gate_locks.empty()) << payload;
    EXPECT_EQ(host.out(), "");
  }
}

// Without KIV_ENDPOINT_ID nothing is written and no call is made.
TEST(PermissionRequest, WithoutAnEndpointKeepsNoGate) {
  auto host = TestHost(silent_core());
  on_permission_request(host, {{"tool_name", "Bash"}, {"tool_use_id", "p1"}});
  EXPECT_TRUE(host.state_writes.empty());
  EXPECT_TRUE(host.calls.empty());
}

}  // namespace
}  // namespace ckiv::hook
