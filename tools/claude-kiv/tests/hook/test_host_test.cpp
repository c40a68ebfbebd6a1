#include "support/test_host.h"

#include <gtest/gtest.h>

namespace ckiv::testing {
namespace {

TEST(TestHost, ClockCountsUpFromOneThousand) {
  auto env = TestHost(silent_core());
  EXPECT_EQ(std::to_string(env.now()), "1000");
  EXPECT_EQ(std::to_string(env.now()), "1001");
}

// Its share of the seam's contract is in host_contract_test.cpp.

TEST(TestHost, QueuedFileStepsReplaceTheFileOnePerSleep) {
  auto env = TestHost(silent_core())
                 .with_file("/t", "abc")
                 .with_file_after_sleep("/t", "v2")
                 .with_file_after_sleep("/t", "version3");
  EXPECT_EQ(env.read_from("/t", 9), (ReadFrom{"abc", 0, 3, 0}));
  env.sleep_ms(150);
  EXPECT_EQ(env.read_from("/t", 0)->text, "v2");
  env.sleep_ms(150);
  EXPECT_EQ(env.read_from("/t", 0)->text, "version3");
}

TEST(TestHost, RefusalStillRecordsAndOnlyRunCoreLeavesEvents) {
  auto env = TestHost(silent_core()).with_refusal("AUTH_REFUSED:x");
  EXPECT_EQ(env.try_run_core({"api", "bind"}), CoreResult::failure("AUTH_REFUSED:x"));
  env.run_core_send({"send", "--from", "a", "a"}, std::string("body"));
  env.run_core({"whoami", "--json"}, std::nullopt, {});
  EXPECT_EQ(env.call_lines(), (std::vector<std::string>{"api bind", "send --from a a", "whoami --json"}));
  EXPECT_EQ(env.event_index("kiv "), 0u);
  EXPECT_EQ(env.event_index("send"), std::nullopt);
  EXPECT_EQ(env.stdin_of("send --from a a"), "body");
  EXPECT_EQ(env.stdin_of("api bind"), std::nullopt);
}

}  // namespace
}  // namespace ckiv::testing
