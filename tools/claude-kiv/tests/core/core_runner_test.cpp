/*
 * Tests CoreRunner by running a shell in place of the core, with one-line scripts built by
 * shell(). The cases cover finding the program when PATH is unset or useless, decoding a clean
 * exit's output, a one-line error for a failing, damaged-argument or timed-out child, the output
 * cap, and handing on stdin along with added and removed variables.
 */
#include "core/core_runner.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ckiv::core {
namespace {

using namespace std::chrono_literals;
using platform::Environment;
using ::testing::HasSubstr;

// The children here are shell one-liners standing in for the core.
CoreCommand shell(std::string script) { return {{"-c", std::move(script)}, 20s}; }

// With an empty environment sh is still found, in a directory that CORE_DEFAULT_PATH lists; a PATH
// naming only a missing directory finds nothing.
TEST(CoreRunner, WithPathUnsetLooksWhereTheCoreInstalls) {
  CoreRunner runner(Environment(std::vector<std::string>{}), "sh");
  ASSERT_TRUE(runner.path());
  EXPECT_THAT(CORE_DEFAULT_PATH, HasSubstr(std::filesystem::path(*runner.path()).parent_path().string()));
  EXPECT_FALSE(CoreRunner(Environment({"PATH=/nowhere"}), "sh").path());
}

TEST(CoreRunner, OutputOfACleanExitDecodedElseWhyNotInOneLine) {
  CoreRunner runner(Environment(std::vector<std::string>{}), "/bin/sh");
  // A byte that is not valid UTF-8 comes back replaced in the decoded text instead of being kept.
  EXPECT_EQ(runner.output(shell("printf 'ok\\377'")), "ok\xEF\xBF\xBD");
  EXPECT_EQ(
      runner.output(shell("echo oops >&2; exit 3")),
      tl::make_unexpected(std::string("`/bin/sh -c echo oops >&2; exit 3` failed (exit code: 3) — stderr tail: oops")));
  // An argument from a damaged file is quoted and cut short, never written raw.
  const auto damaged = runner.output({{"-c", "exit 1", "\x1b]0;x\x07" + std::string(4096, 'a')}, 20s});
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error(), HasSubstr("exit 1 \"\\u001b]0;x\\u0007aaa"));
  EXPECT_THAT(damaged.error(), ::testing::Not(::testing::AnyOf(HasSubstr("\x1b"), HasSubstr("\x07"))));
  EXPECT_LT(damaged.error().size(), 300U);
  // A 200 ms limit on a 30 s sleep forces the timeout path, and the error reports the kill of the
  // process group.
  const auto hung = runner.output({{"-c", "sleep 30"}, 200ms});
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error(), HasSubstr("signal: 9 (killed with its process group"));
  // Without a program override, the runner looks for kiv and reports when it is not there.
  EXPECT_EQ(CoreRunner(Environment({"PATH=/nowhere"})).output(shell("true")),
            tl::make_unexpected(std::string("kiv not found on PATH")));
}

TEST(CoreRunner, CapsOutputAndHandsOnStdinAndEnvironmentEdits) {
  CoreRunner capped(Environment(std::vector<std::string>{}), "/bin/sh", 1024);
  // Capping 100000 bytes at 1024 is not an error: run succeeds and reports the cap through how.
  EXPECT_EQ(capped.run(shell("head -c 100000 /dev/zero"))->how, platform::Ended::OutputCapped);
  CoreRunner runner(Environment({"GONE=1", "KEPT=k"}), "/bin/sh");
  // Fields after the timeout: stdin, then variables to set, then variables to remove. cat echoes
  // "in", SET is added, KEPT is inherited and GONE is removed, so the default none is printed.
  const auto run = runner.run({{"-c", "cat; echo \" $SET $KEPT ${GONE:-none}\""}, 20s, "in", {{"SET", "s"}}, {"GONE"}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "in s k none\n");
}

}  // namespace
}  // namespace ckiv::core
