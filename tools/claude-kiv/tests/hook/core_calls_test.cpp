/*
 * Pins how the core-call wrappers interpret one CoreRun, which holds how the process ended, its
 * code, stdout and stderr, and optionally a program name and output limit. run_core returns stdout
 * only on a clean exit. run_core_send returns stderr when it is not blank (otherwise stdout), and
 * only for an exited process. try_run_core and self_send_control turn every failure into one
 * readable reason. Further tests check that stdin and environment edits reach the host call, what
 * get_string asks for, and the exact argument layout of a control self-send.
 */
#include "hook/core_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/send.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::TestHost;

// One run, and what each shape makes of it.
TEST(CoreShapes, EachShapeReadsTheRunItsOwnWay) {
  // One CoreRun per row, with what each of the four wrappers must make of it.
  const struct {
    CoreRun run;
    OptText output;      // run_core
    OptText reply;       // run_core_send
    CoreResult checked;  // try_run_core
  } cases[] = {
      {{CoreEnd::Exited, 0, "o", " \n"}, "o", "o", CoreResult("o")},
      {{CoreEnd::Exited, 0, "chatter", "QUEUED:b\n"}, "chatter", "QUEUED:b\n", CoreResult("chatter")},
      {{CoreEnd::Exited, 3, "partial", "  refused: stale\n"},
       std::nullopt,
       "  refused: stale\n",
       CoreResult(tl::unexpect, "\"refused: stale\"")},
      {{CoreEnd::Exited, 4, "", "\n"}, std::nullopt, "", CoreResult(tl::unexpect, "kiv exited with status 4")},
      // A send killed by a signal was not answered, whatever it wrote.
      {{CoreEnd::Signaled, 9, "half", ""},
       std::nullopt,
       std::nullopt,
       CoreResult(tl::unexpect, "kiv was killed by signal 9")},
      {{CoreEnd::Signaled, 15, "", "SENT:b\n"}, std::nullopt, std::nullopt, CoreResult(tl::unexpect, "\"SENT:b\"")},
      // The core's stderr reaches a log line quoted and cut.
      {{CoreEnd::Exited, 1, "", "\x1b[2Jrefused\x07\n" + std::string(600, 'x')},
       std::nullopt,
       "\x1b[2Jrefused\x07\n" + std::string(600, 'x'),
       CoreResult(tl::unexpect, "\"\\u001b[2Jrefused\\u0007\\n" + std::string(CORE_ERROR_LOG_BYTES - 13, 'x') +
                                    "\"\u2026 (613 bytes)")},
      {{CoreEnd::NotFound, 0, "", "", "core"},
       std::nullopt,
       std::nullopt,
       CoreResult(tl::unexpect, "core not found on PATH")},
      {{CoreEnd::StartFailed, E2BIG, "", ""},
       std::nullopt,
       std::nullopt,
       CoreResult(tl::unexpect, std::string("kiv could not be started: ") + std::strerror(E2BIG))},
      {{CoreEnd::TimedOut, 0, "part", "err"},
       std::nullopt,
       std::nullopt,
       CoreResult(tl::unexpect, "kiv did not finish in time and was killed")},
      {{CoreEnd::BudgetSpent, 0, "", ""},
       std::nullopt,
       std::nullopt,
       CoreResult(tl::unexpect, "kiv not run: this hook run's time for core commands is spent")},
      {{CoreEnd::OutputCapped, 0, "xxx", "", "kiv", 64},
       std::nullopt,
       std::nullopt,
       CoreResult(tl::unexpect, "kiv wrote more than 64 bytes of output and was killed")},
  };
  for (const auto& c : cases) {
    auto env = TestHost(testing::silent_core()).with_run_of("", c.run);
    // A label built from the end kind and code, so a failing row can be identified.
    const std::string at = "how " + std::to_string(static_cast<int>(c.run.how)) + " code " + std::to_string(c.run.code);
    EXPECT_EQ(run_core(env, {"x"}), c.output) << at;
    EXPECT_EQ(run_core_send(env, {"send"}, std::string("b")), c.reply) << at;
    EXPECT_EQ(try_run_core(env, {"x"}), c.checked) << at;
    // A control self-send has no reply token to read: only its exit counts.
    EXPECT_EQ(self_send_control(env, "a", "{}", "b"), c.checked) << at;
  }
}

TEST(CoreShapes, TheCallCarriesStdinAndTheEnvironmentEdits) {
  auto env = TestHost(testing::silent_core());
  // Only run_core_with_env passes environment edits: one variable set and one removed.
  run_core_with_env(env, {"whoami"}, std::string("in"), {{"RUK_SESSION_ID", "s1"}}, {"KIV_AGENT_ID"});
  try_run_core(env, {"api", "bind"});
  run_core_send(env, {"send", "--from", "a", "b"}, std::string("body"));
  // try_run_core sends no stdin. The two others pass theirs through unchanged.
  EXPECT_EQ(env.stdins, (std::vector<OptText>{"in", std::nullopt, "body"}));
  EXPECT_EQ(env.env_call("whoami"),
            std::make_pair(EnvPairs{{"RUK_SESSION_ID", "s1"}}, std::vector<std::string>{"KIV_AGENT_ID"}));
  for (const auto& line : {"api bind", "send --from a b"}) {
    // Calls made without edits are recorded with empty set and removed lists.
    EXPECT_EQ(env.env_call(line), std::make_pair(EnvPairs{}, std::vector<std::string>{})) << line;
  }
}

TEST(GetString, AsksTheAdapterStringAndKeepsTheTextAsItCame) {
  // The fake core answers only briefs.identity. Any other key gets no output.
  auto env = TestHost([](const Args& args) -> OptText {
    if (args.back() == "briefs.identity") return "\n  brief text \n";
    return std::nullopt;
  });
  EXPECT_EQ(get_string(env, "briefs.identity"), "\n  brief text \n");
  // A key with no answer comes back as an empty string, while the answered text keeps its
  // surrounding whitespace.
  EXPECT_EQ(get_string(env, "skills.live"), "");
  EXPECT_EQ(env.call_lines(), (std::vector<std::string>{"adapter get-string claude-kiv briefs.identity",
                                                        "adapter get-string claude-kiv skills.live"}));
  EXPECT_EQ(env.stdins, (std::vector<OptText>{std::nullopt, std::nullopt}));
  ASSERT_EQ(env.env_calls.size(), 2u);
  EXPECT_TRUE(env.env_calls[0].set.empty());
  EXPECT_TRUE(env.env_calls[0].removed.empty());
}

TEST(SelfSend, SendsThePayloadToTheOwnEndpointWithTheBodyOnStdin) {
  auto env = TestHost(testing::silent_core());
  // An empty directive yields a payload with no directive key, unlike the armed payload that
  // carries one in the end-of-turn tests.
  self_send_control(env, "kiv01", core::wake_arm_payload(""), "wake requested");
  ASSERT_EQ(env.calls.size(), 1u);
  // The endpoint sends to itself: the id appears as both --from and the target, followed by the
  // JSON payload and --force-native.
  EXPECT_EQ(env.calls[0],
            (Args{"send", "--from", "kiv01", "kiv01", "--json-payload", R"({"wake_arm":"v1"})", "--force-native"}));
  EXPECT_EQ(env.stdins[0], "wake requested");
  EXPECT_TRUE(env.env_calls[0].set.empty());
  // A successful control send emits no hook output and writes no log line.
  EXPECT_TRUE(env.outputs.empty());
  EXPECT_TRUE(env.logs.empty());
}

}  // namespace
}  // namespace ckiv::hook
