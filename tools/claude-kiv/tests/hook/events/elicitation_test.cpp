// Elicitation over the in-memory host.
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

// With KIV_ENDPOINT_ID set, an elicitation writes that endpoint's gate as a shut dialog gate. Its
// open list stays empty even though the payload carries a tool_use_id, no gate lock is taken and
// nothing is printed.
TEST(Elicitation, ShutsTheGateAsADialogTiedToNoCall) {
  auto host = TestHost(silent_core()).with_env("KIV_ENDPOINT_ID", "ep1");
  on_elicitation(host, {{"mcp_server_name", "db"}, {"tool_use_id", "ignored"}});
  const auto gate = core::parse_gate(host.read_state(core::gate_rel("ep1")).value_or(""));
  ASSERT_TRUE(gate);
  EXPECT_TRUE(gate->dialog);
  EXPECT_TRUE(gate->open.empty());
  EXPECT_FALSE(gate->is_open());
  EXPECT_TRUE(host.gate_locks.empty());
  EXPECT_EQ(host.out(), "");

  // Without an endpoint id no state is written at all.
  auto bare = TestHost(silent_core());
  on_elicitation(bare, {{"mcp_server_name", "db"}});
  EXPECT_TRUE(bare.state_writes.empty());
}

}  // namespace
}  // namespace ckiv::hook
