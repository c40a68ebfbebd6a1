/*
 * Checks the hook dispatch table and the exactness of event-name matching. DISPATCH_ARMS must
 * follow CC_HOOK_EVENTS one for one and in order, with a distinct handler in each arm. Any name
 * that is not an exact event must reach none of the HookHost operations, which CountingHost proves
 * by counting every call. shim_guarded is checked separately against set, empty and unset values.
 */
#include "hook/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "support/test_host.h"

namespace ckiv::hook {
namespace {

// Counts every host operation, so "no host call at all" is checked for each.
class CountingHost final : public HookHost {
 public:
  // Mutable so that the const overrides (now, read_from, sleep_ms) can also count.
  mutable int touched = 0;

  CoreRun run_core(const CoreCall&) override { return touch<CoreRun>(); }
  void emit(const std::string&) override { ++touched; }
  void log(const std::string&) override { ++touched; }
  OptText read_state(const std::string&) override { return touch<OptText>(); }
  bool write_state(const std::string&, const std::string&) override { return touch<bool>(); }
  std::vector<std::string> park_drain(const std::string&) override { return touch<std::vector<std::string>>(); }
  void park_commit(const std::string&) override { ++touched; }
  bool park_pending(const std::string&) override { return touch<bool>(); }
  bool write_file(const std::string&, const std::string&) override { return touch<bool>(); }
  std::uint64_t now() const override { return touch<std::uint64_t>(); }
  std::uint32_t pid() override { return touch<std::uint32_t>(); }
  std::vector<std::string> prior_spills(const std::string&) override { return touch<std::vector<std::string>>(); }
  std::optional<ReadFrom> read_from(const std::string&, std::uint64_t) const override {
    return touch<std::optional<ReadFrom>>();
  }
  void sleep_ms(std::uint64_t) const override { ++touched; }
  void export_env(const std::string&) override { ++touched; }
  OptText env_var(const std::string&) override { return touch<OptText>(); }
  OptText dispatch_host_pid() override { return touch<OptText>(); }
  OptText claude_ancestor_pid() override { return touch<OptText>(); }
  bool pid_alive(const std::string&) override { return touch<bool>(); }
  std::string home_dir() override { return touch<std::string>(); }
  OptText working_dir() override { return touch<OptText>(); }
  std::size_t context_cap() override { return touch<std::size_t>(); }

 private:
  // T{} gives zero, false, empty or nullopt, which is enough for every return type above.
  template <typename T>
  T touch() const {
    ++touched;
    return T{};
  }
};

TEST(Dispatch, ArmsAreTheHookEventsInOrderEachWithItsOwnHandler) {
  ASSERT_EQ(DISPATCH_ARMS.size(), CC_HOOK_EVENTS.size());
  // Collecting the handler pointers in a set proves no two arms share a handler.
  std::set<HookHandler> handlers;
  for (std::size_t i = 0; i < DISPATCH_ARMS.size(); ++i) {
    EXPECT_EQ(DISPATCH_ARMS[i].event, CC_HOOK_EVENTS[i]) << "CC_HOOK_EVENTS drifted from dispatch's arms";
    EXPECT_TRUE(is_cc_hook_event(DISPATCH_ARMS[i].event))
        << DISPATCH_ARMS[i].event << " has a dispatch arm but is not recognised";
    handlers.insert(DISPATCH_ARMS[i].handler);
  }
  EXPECT_EQ(handlers.size(), DISPATCH_ARMS.size());
  // These indices pin a few arms in place, so reordering the event list breaks the test.
  EXPECT_EQ(DISPATCH_ARMS[0].handler, &on_session_start);
  EXPECT_EQ(DISPATCH_ARMS[3].handler, &on_stop);
  EXPECT_EQ(DISPATCH_ARMS[8].handler, &on_post_tool_use_failure);
  EXPECT_EQ(DISPATCH_ARMS[10].handler, &on_stop_failure);
}

TEST(Dispatch, UnknownOrNearMissNamesTouchNothing) {
  // The payload claims Stop, but only the name argument selects an arm.
  const Payload payload = {{"session_id", "s1"}, {"hook_event_name", "Stop"}};
  for (std::string_view name :
       {"FutureEvent", "stop", " Stop", "Stop ", "STOP", "Stop\n", "sessionstart", "", "digest"}) {
    CountingHost host;
    dispatch(host, name, payload);
    EXPECT_EQ(host.touched, 0) << '"' << name << '"';
    EXPECT_FALSE(is_cc_hook_event(name)) << '"' << name << '"';
  }
}

TEST(Dispatch, UnknownEventWithAnswerReadyCoreStaysSilent) {
  // Even a core that would answer a send successfully is never called for an unknown event.
  auto env = testing::TestHost([](const Args&) -> OptText { return "SENT:x"; });
  dispatch(env, "FutureEvent", Payload{{"session_id", "s1"}});
  EXPECT_TRUE(env.calls.empty());
  EXPECT_TRUE(env.out().empty());
  EXPECT_TRUE(env.logs.empty());
}

// Any non-empty value guards, even a single space. Empty or unset does not.
TEST(ShimGuard, SetAndNonEmptyOnly) {
  EXPECT_TRUE(shim_guarded(std::string("1")));
  EXPECT_TRUE(shim_guarded(std::string("sess-guard")));
  EXPECT_TRUE(shim_guarded(std::string(" ")));
  EXPECT_FALSE(shim_guarded(std::string()));
  EXPECT_FALSE(shim_guarded(std::nullopt));
}

}  // namespace
}  // namespace ckiv::hook
