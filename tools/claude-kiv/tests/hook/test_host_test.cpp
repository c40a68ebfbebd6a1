/*
 * Tests the TestHost fake: its clock, files whose content is swapped on each sleep, and how it
 * answers and records core calls. A core call is matched by its argument line: a refusal rule or
 * the send runner answers first, and otherwise the lambda passed to the constructor answers. Every
 * call is logged as a line, as an event, with its stdin and with its environment changes.
 */
#include "support/test_host.h"

#include <gtest/gtest.h>

namespace ckiv::testing {
namespace {

TEST(TestHost, ClockCountsUpFromOneThousand) {
  // Each now() returns the next integer, so two reads in a row give 1000 and then 1001.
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
  // The offset of 9 lies past the end of the three-byte file, yet the read still returns the whole
  // text "abc".
  EXPECT_EQ(env.read_from("/t", 9), (ReadFrom{"abc", 0, 3, 0}));
  // Each sleep applies the next queued step, so the two sleeps show "v2" and then "version3".
  env.sleep_ms(150);
  EXPECT_EQ(env.read_from("/t", 0)->text, "v2");
  env.sleep_ms(150);
  EXPECT_EQ(env.read_from("/t", 0)->text, "version3");
}

TEST(TestHost, EveryCoreCallIsRecordedAlikeAndAnsweredByItsLine) {
  auto env = TestHost([](const Args& args) -> OptText {
               if (args[0] == "gone") return std::nullopt;
               return std::string("out");
             }).with_send_runner([](const Args&) -> OptText {
                 return std::string("SENT");
               }).with_refusal_of("api bind", "AUTH_REFUSED:x");
  // The refusal rule for "api bind" ends that call as exit 1 with the refusal text on stderr,
  // before any runner is asked.
  const auto refused = env.run_core({{"api", "bind"}});
  EXPECT_EQ(refused.how, CoreEnd::Exited);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "AUTH_REFUSED:x");
  // A send call goes to the send runner, so the main lambda's "out" is not used.
  EXPECT_EQ(env.run_core({{"send", "--from", "a", "a"}, std::string("body")}).out, "SENT");
  const auto answered =
      env.run_core({{"whoami", "--json"}, std::nullopt, {{"RUK_SESSION_ID", "s1"}}, {"KIV_AGENT_ID"}});
  EXPECT_TRUE(answered.exited_zero());
  EXPECT_EQ(answered.out, "out");
  // The main lambda returns nullopt for "gone", which the host reports as NotFound.
  EXPECT_EQ(env.run_core({{"gone"}}).how, CoreEnd::NotFound) << "an absent answer is a core that is not there";
  const std::vector<std::string> lines = {"api bind", "send --from a a", "whoami --json", "gone"};
  // Call lines are the arguments joined by spaces, and events add a "kiv " prefix to each.
  EXPECT_EQ(env.call_lines(), lines);
  EXPECT_EQ(env.events,
            (std::vector<std::string>{"kiv api bind", "kiv send --from a a", "kiv whoami --json", "kiv gone"}));
  EXPECT_EQ(env.stdin_of("send --from a a"), "body");
  EXPECT_EQ(env.stdin_of("api bind"), std::nullopt);
  EXPECT_EQ(env.env_call("whoami --json"),
            std::make_pair(EnvPairs{{"RUK_SESSION_ID", "s1"}}, std::vector<std::string>{"KIV_AGENT_ID"}));
  // Four calls with one kill point before and one after each gives 8.
  EXPECT_EQ(env.kill_points, 8u) << "one before and one after every call";
}

}  // namespace
}  // namespace ckiv::testing
