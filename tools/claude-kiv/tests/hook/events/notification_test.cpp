// Notification over the in-memory host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "hook/events/presence_fixtures.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TestHost;

using testing::BANNER;
using testing::hosted;
using testing::IDLE_S1;
using testing::names;

// This host has an endpoint lookup but none of the hosted setup, and it makes no calls even for
// idle_prompt.
TEST(Notification, OnlyIdlePromptMarksIdle) {
  auto bare = TestHost(names("ep"));
  on_notification(bare, Payload{{"session_id", "s1"}, {"notification_type", "idle_prompt"}});
  EXPECT_TRUE(bare.calls.empty());

  // An empty payload makes no calls.
  auto empty = hosted();
  on_notification(empty, Payload::object());
  EXPECT_TRUE(empty.calls.empty());

  auto idle = hosted();
  on_notification(idle, Payload{{"session_id", "s1"}, {"notification_type", "idle_prompt"}});
  EXPECT_THAT(idle.call_lines(), ElementsAre(IDLE_S1));

  // Any notification type other than idle_prompt makes no call and logs which type was seen.
  auto permission = hosted();
  on_notification(permission, Payload{{"session_id", "s1"}, {"notification_type", "permission_prompt"}});
  EXPECT_TRUE(permission.calls.empty());
  EXPECT_THAT(permission.logs, ElementsAre("claude-kiv hook: NOTIFICATION type=\"permission_prompt\" (idle-heal "
                                           "fires only on idle_prompt)"));

  // With the BANNER transcript the idle mark is skipped, and the skip is logged.
  auto limited = hosted();
  on_notification(limited,
                  Payload{{"session_id", "s1"}, {"notification_type", "idle_prompt"}, {"transcript_path", BANNER}});
  EXPECT_TRUE(limited.calls.empty());
  EXPECT_THAT(limited.logs, Contains(HasSubstr("idle mark SKIPPED")));

  // A KIV_HOST_PID of 777 that differs from the Claude ancestor pid 555 stops the handler before
  // any call or state write.
  auto foreign = hosted().with_env("KIV_HOST_PID", "777").with_claude_ancestor_pid("555");
  on_notification(foreign, Payload{{"session_id", "s1"}, {"notification_type", "idle_prompt"}});
  EXPECT_TRUE(foreign.calls.empty());
  EXPECT_TRUE(foreign.state_writes.empty());
}

}  // namespace
}  // namespace ckiv::hook
