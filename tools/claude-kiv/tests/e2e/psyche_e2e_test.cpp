// The built claude-kiv's `psyche` as the core's daemon runs it, against a fake Claude Code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/harness.h"

namespace ckiv::e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Reply the fake claude gives to the --help probe; because it lists --safe-mode, every expected
// turn ends with that flag rather than the --settings form.
const std::string HELP =
    "Usage: claude [options] [command] [prompt]\n\nOptions:\n"
    "  --safe-mode    Start without hooks, plugins or MCP servers\n";
// Flags each turn is expected to carry between its session flag and its isolation flag, in this
// exact order, since the assertions compare the whole argument list element by element.
const std::vector<std::string> SANDBOX_FLAGS = {"--model",
                                                "sonnet",
                                                "--fallback-model",
                                                "opus",
                                                "--effort",
                                                "medium",
                                                "--dangerously-skip-permissions",
                                                "--disable-slash-commands",
                                                "--tools",
                                                "Read,Edit,Write"};

struct Psyche : ::testing::Test {
  Sandbox box;
  // Turns are expected to run with this directory, the one holding the mind file, as their working
  // directory.
  std::string mind_dir = box.home() + "/rukery/ep-1/nested/ep-1-psyche";
  std::string mind = mind_dir + "/psyche-context";

  void SetUp() override {
    box.install_claude();
    // Outer ids are set so the turns can be checked to inherit none of them: each recorded turn
    // environment must equal just KIV_PSYCHE_TURN=1.
    box.set_env("KIV_ENDPOINT_ID", "ep-outer").set_env("RUK_SESSION_ID", "outer").set_env("KIV_AGENT_ID", "ag");
    box.claude_reply({.match = "--help", .out = HELP});
  }
  // Rewrites the mind file before every run, so each call sees exactly mind_text, then runs psyche
  // with the event on stdin; sid has a default so most tests share one session id.
  RunResult run(const std::string& mind_text, const std::string& event, const std::string& sid = "sid-1") {
    box.write_home("rukery/ep-1/nested/ep-1-psyche/psyche-context", mind_text);
    return box.run({"psyche", "--id", "ep-1", "--session-id", sid, "--psyche-context-file", mind}, event);
  }
  // Returns the recorded claude calls minus the --help probes, leaving only real turns in call
  // order.
  std::vector<ClaudeCall> turns() const {
    std::vector<ClaudeCall> turns;
    for (auto& call : box.claude_calls()) {
      if (call.args != std::vector<std::string>{"--help"}) turns.push_back(call);
    }
    return turns;
  }
};

// Builds the full argument list a turn should get: -p, the session flag and id, the shared flags,
// then the isolation flags; for example ("--resume", "sid-1", {"--safe-mode"}) gives -p --resume
// sid-1 ... Read,Edit,Write --safe-mode.
std::vector<std::string> expected_args(const char* session_flag, const std::string& sid,
                                       std::vector<std::string> isolation) {
  std::vector<std::string> args{"-p", session_flag, sid};
  args.insert(args.end(), SANDBOX_FLAGS.begin(), SANDBOX_FLAGS.end());
  args.insert(args.end(), isolation.begin(), isolation.end());
  return args;
}

TEST_F(Psyche, ANewSessionGetsTheMindAndAResumedOneTheEventAlone) {
  box.claude_reply({.match = "-p", .out = "inner turn output\n"});
  // A non-blank mind marks a new session: its trailing blank lines are trimmed and it is joined to
  // the event by one blank line, so "role: scout\n\n" plus "<pulse/>" becomes "role:
  // scout\n\n<pulse/>".
  auto first = run("# durable mind\nrole: scout\n\n", "<pulse/>");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "inner turn output\n");
  // A whitespace-only mind marks a resumed session, which gets --resume and only the event on
  // stdin.
  auto resumed = run(" \n", R"(<EVENT type="msg" from="peer">hi</EVENT>)");
  EXPECT_EQ(resumed.status, 0) << resumed.err;

  auto calls = turns();
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_THAT(calls[0].args, ElementsAreArray(expected_args("--session-id", "sid-1", {"--safe-mode"})));
  EXPECT_EQ(calls[0].stdin_text, "# durable mind\nrole: scout\n\n<pulse/>");
  EXPECT_THAT(calls[1].args, ElementsAreArray(expected_args("--resume", "sid-1", {"--safe-mode"})));
  EXPECT_EQ(calls[1].stdin_text, R"(<EVENT type="msg" from="peer">hi</EVENT>)");
  for (const auto& call : calls) {
    EXPECT_EQ(call.cwd, mind_dir);
    EXPECT_EQ(call.env, (std::map<std::string, std::string>{{"KIV_PSYCHE_TURN", "1"}}));
  }
  // The safe-mode probe ran once for both turns.
  EXPECT_EQ(box.claude_calls().size(), 3u);
}

// Uses its own sandbox because the help reply must differ from the fixture's; a help text without
// --safe-mode makes the turn switch hooks off with inline JSON through --settings, and the two
// calls are the probe and the one turn.
TEST_F(Psyche, AClaudeWithoutSafeModeGetsHooksSwitchedOffBySettings) {
  Sandbox old;
  old.install_claude().claude_reply({.match = "--help", .out = "Options:\n  --settings <file-or-json>\n"});
  old.write_home("m/psyche-context", "# mind");
  auto run =
      old.run({"psyche", "--id", "e", "--session-id", "s", "--psyche-context-file", old.home() + "/m/psyche-context"},
              "<pulse/>");
  EXPECT_EQ(run.status, 0) << run.err;
  auto calls = old.claude_calls();
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_THAT(calls[1].args,
              ElementsAreArray(expected_args("--session-id", "s", {"--settings", R"({"disableAllHooks":true})"})));
}

// Both mind and event are blank, so psyche answers with an ack line and exit 0 without running
// even the --help probe.
TEST_F(Psyche, ABlankContinueEventIsAcknowledgedWithoutStartingClaude) {
  auto run_ack = run("", " \n\t");
  EXPECT_EQ(run_ack.status, 0);
  EXPECT_EQ(run_ack.out, "<psyche-ack/>\n");
  EXPECT_THAT(box.claude_calls(), IsEmpty());
}

// The daemon tells failures apart by exit status: 95 for a resumed session claude no longer knows,
// 96 for a refusal seen on claude's stdout, and 1 for any other failure, each reported as one
// stderr line naming the endpoint.
TEST_F(Psyche, EachFailureClassHasItsStatusAndLine) {
  box.claude_reply({.match = "sid-gone", .err = "No conversation found with session ID: sid-gone\n", .status = 1});
  box.claude_reply(
      {.match = "sid-broke", .out = "You've hit your monthly spend limit \xC2\xB7 see settings", .status = 1});
  box.claude_reply({.match = "sid-err", .err = "boom: auth expired\n", .status = 2});

  // The empty mind makes this a resume, which is what lets the "No conversation found" stderr map
  // to 95.
  auto gone = run("", "<pulse/>", "sid-gone");
  EXPECT_EQ(gone.status, 95);
  EXPECT_EQ(gone.out, "");

  auto refused = run("", "<pulse/>", "sid-broke");
  EXPECT_EQ(refused.status, 96);
  EXPECT_EQ(refused.out, "");
  ASSERT_THAT(refused.err_lines(), SizeIs(1));
  EXPECT_THAT(refused.err, StartsWith("PSYCHE_TURN_REFUSED:ep-1: "));
  EXPECT_THAT(refused.err, HasSubstr("inner stdout tail: You've hit your monthly spend limit \xC2\xB7 see settings"));

  auto failed = run("", "<pulse/>", "sid-err");
  // The message quotes both stream tails and uses <EMPTY> for a stream that printed nothing.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "PSYCHE_TURN_FAIL:ep-1: claude exited exit code: 2 — inner stderr tail: boom: auth expired "
            "— inner stdout tail: <EMPTY> — exiting nonzero (keep custody); the daemon owns "
            "retry/reseed (no internal retry)\n");
  // A first turn never reads as a gone session.
  auto first = run("# mind", "<pulse/>", "sid-gone");
  // With a mind the turn starts with --session-id, so the same stderr falls into the generic class
  // and exits 1.
  EXPECT_EQ(first.status, 1);
}

// With a one-second deadline, the fake turn backgrounds a long sleep, records its pid and waits on
// it; killing only the direct child would leave that sleep running.
TEST_F(Psyche, AChildThatNeverExitsIsKilledWithEverythingItStarted) {
  box.set_env("CLAUDE_KIV_TURN_TIMEOUT_S", "1");
  auto pid_file = box.root() + "/grandchild.pid";
  box.claude_reply({.match = "-p", .action = "sleep 600 & echo $! > '" + pid_file + "'; wait"});
  auto start = std::chrono::steady_clock::now();
  auto hung = run("# mind", "<pulse/>");
  // A deadline that waited for the sleep would take ten minutes, so twenty seconds is a wide
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(hung.status, 1);
  EXPECT_THAT(hung.err, StartsWith("PSYCHE_TURN_FAIL:ep-1: claude exited signal: 9 (killed with its process group "
                                   "at the 1 s deadline)"));
  auto pid = platform::read_file(pid_file);
  ASSERT_TRUE(pid);
  // Strips the pid file's trailing newline, so "1234\n" yields /proc/1234/stat.
  auto stat_path = "/proc/" + std::string(*pid).erase(pid->find_last_not_of("\n") + 1) + "/stat";
  // Polls up to 100 times at 20 ms, about two seconds, until the grandchild's stat file is gone or
  // its state field after the closing parenthesis reads Z for zombie.
  for (int i = 0; i < 100; ++i) {
    auto stat = platform::read_file(stat_path);
    if (!stat || stat->find(") Z") != std::string::npos) break;
    ::usleep(20000);
  }
  auto stat = platform::read_file(stat_path);
  EXPECT_TRUE(!stat || stat->find(") Z") != std::string::npos) << "the grandchild outlived the deadline";
}

TEST_F(Psyche, AFloodOfOutputIsCutOffNotHeld) {
  // The fake claude writes 1 GiB (1ll << 30 bytes); psyche must stop reading and fail with status
  // 1 instead of buffering it all, and nothing partial may reach stdout.
  box.claude_reply({.match = "-p", .flood = 1ll << 30});
  auto flooded = run("# mind", "<pulse/>");
  EXPECT_EQ(flooded.status, 1);
  EXPECT_EQ(flooded.out, "");
  EXPECT_THAT(flooded.err, HasSubstr("bytes of output)"));
  EXPECT_THAT(flooded.err_lines(), SizeIs(1));
}

// Mind and answer are each 300 KiB, larger than a typical pipe buffer, and flood_first makes the
// fake claude write before it reads stdin, so psyche must feed stdin and drain stdout together or
// both sides block.
TEST_F(Psyche, ABigMindAndABigAnswerBeforeReadingDoNotDeadlock) {
  std::string big_mind = "# mind\n";
  while (big_mind.size() < (300u << 10)) big_mind += "a line of the durable mind, long enough to matter\n";
  box.claude_reply({.match = "-p", .flood = 300 << 10, .flood_first = true});
  auto big = run(big_mind, "<pulse/>");
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.out.size(), 300u << 10);
  auto calls = turns();
  ASSERT_THAT(calls, SizeIs(1));
  // Expected length is the mind minus its one trailing newline, plus two for the blank-line
  // separator and eight for "<pulse/>".
  EXPECT_EQ(calls[0].stdin_text.size(), big_mind.size() + 2 + 8 - 1);  // trailing line feed trimmed
}

TEST_F(Psyche, BadInputIsAClearFailureNeverACrash) {
  // A mind path that does not exist fails with status 1 and names the path; a directory given as
  // the mind file also fails with 1.
  auto missing = box.run({"psyche", "--id", "ep-1", "--session-id", "s", "--psyche-context-file", box.root() + "/nope"},
                         "<pulse/>");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, StartsWith("PSYCHE_TURN_FAIL:ep-1: cannot read the mind file " + box.root() + "/nope: "));
  auto unreadable =
      box.run({"psyche", "--id", "ep-1", "--session-id", "s", "--psyche-context-file", box.home()}, "<pulse/>");
  EXPECT_EQ(unreadable.status, 1);
  // Argument errors exit 2 with usage text, unlike turn failures, which exit 1.
  auto usage = box.run({"psyche", "--id", "ep-1"}, "");
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, StartsWith("claude-kiv psyche: missing --session-id\nusage: "));
  // PATH now names only a directory without claude, so the lookup fails before any call is made.
  box.unset_env("PATH").set_env("PATH", box.root() + "/empty");
  auto no_claude = run("# mind", "<pulse/>");
  EXPECT_EQ(no_claude.status, 1);
  EXPECT_THAT(no_claude.err, StartsWith("PSYCHE_TURN_FAIL:ep-1: claude not found on PATH"));
  EXPECT_THAT(box.claude_calls(), IsEmpty());
}

}  // namespace
}  // namespace ckiv::e2e
