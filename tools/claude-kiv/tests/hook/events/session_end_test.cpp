// SessionEnd over the in-memory host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "hook/events/presence_fixtures.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::ElementsAre;
using testing::TestHost;

using testing::hosted;
using testing::names;

TEST(SessionEnd, EndsThePerchOfTheProvenEndpoint) {
  auto host = hosted();
  on_session_end(host, Payload{{"session_id", "s1"}});
  EXPECT_THAT(host.call_lines(), ElementsAre("api --adapter claude-kiv session-end ep --session-id s1"));
  auto nobody = TestHost(names(""));
  on_session_end(nobody, Payload{{"session_id", "s1"}});
  EXPECT_THAT(nobody.call_lines(), ElementsAre("whoami --json"));
  EXPECT_TRUE(nobody.logs.empty());
}

}  // namespace
}  // namespace ckiv::hook
