/*
 * Tests HookTrace, which times named steps against a clock and writes one TRACE log line to the
 * host when finished. Each mark records the whole milliseconds since the previous mark, truncated.
 * finish, called on a moved trace, adds an escaped id and a total measured from construction, and
 * it only logs. ManualClock lets a test move time by exact amounts.
 */
#include "hook/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A monotonic clock the test moves by hand.
struct ManualClock {
  // The time point sits behind a shared_ptr, so the lambda copied out by fn() sees every later
  // advance(), and advance() can be const.
  std::shared_ptr<HookTrace::Clock::time_point> now = std::make_shared<HookTrace::Clock::time_point>();
  HookTrace::ClockFn fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::microseconds by) const { *now += by; }
};

TEST(HookTrace, LogsOneLineWithStepsInWholeMilliseconds) {
  auto env = testing::TestHost(testing::silent_core());
  const ManualClock clock;
  HookTrace trace(clock.fn());
  // The first step is 30.9 ms, which truncates to 30.
  clock.advance(std::chrono::microseconds(30'900));  // truncated, not rounded
  trace.mark("late-heal");
  clock.advance(std::chrono::microseconds(400));
  // Only 0.4 ms passed since the previous mark, so this step shows 0ms.
  trace.mark("identity[verified-env]");
  EXPECT_EQ(trace.text(), " late-heal=30ms identity[verified-env]=0ms");
  clock.advance(std::chrono::milliseconds(2));
  // The total is 30.9 + 0.4 + 2 = 33.3 ms from construction, which prints as 33ms.
  std::move(trace).finish(env, "UserPromptSubmit", "ep1");

  // Milliseconds, not a finer unit, and the total covers the steps.
  EXPECT_EQ(env.logs,
            std::vector<std::string>{"claude-kiv hook: TRACE UserPromptSubmit id=\"ep1\" total=33ms late-heal=30ms "
                                     "identity[verified-env]=0ms"});
  // Finishing a trace makes no core calls and writes no output; its only effect is the log line.
  EXPECT_TRUE(env.calls.empty());
  EXPECT_TRUE(env.outputs.empty());
}

TEST(HookTrace, DefaultClockIsMonotonic) {
  auto env = testing::TestHost(testing::silent_core());
  HookTrace trace;
  trace.mark("step");
  EXPECT_THAT(trace.text(), MatchesRegex(" step=[0-9]+ms"));
  std::move(trace).finish(env, "UserPromptSubmit", "ep1");
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_THAT(env.logs[0],
              MatchesRegex("claude-kiv hook: TRACE UserPromptSubmit id=\"ep1\" total=[0-9]+ms step=[0-9]+ms"));
}

TEST(HookTrace, TheIdIsPrintedEscaped) {
  auto env = testing::TestHost(testing::silent_core());
  // The id holds a quote and a newline that would close the field and start a second, forged log
  // line. Both are escaped, so they stay inside one quoted value.
  HookTrace{}.finish(env, "Stop", "ep\" total=0ms\nclaude-kiv hook: forged");
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_THAT(env.logs[0],
              StartsWith("claude-kiv hook: TRACE Stop id=\"ep\\\" total=0ms\\nclaude-kiv hook: forged\" total="));
}

TEST(HookTrace, EmptyIdPrintsDashAndNoStepsLeavesNoTrailingText) {
  auto env = testing::TestHost(testing::silent_core());
  // An empty id prints as a bare dash, and with no marks nothing follows the total.
  HookTrace{}.finish(env, "UserPromptSubmit", "");
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_THAT(env.logs[0], MatchesRegex("claude-kiv hook: TRACE UserPromptSubmit id=- total=[0-9]+ms"));
}

}  // namespace
}  // namespace ckiv::hook
