/*
 * Runs real child processes through run_process, mostly /bin/sh one-liners built by shell(). Each
 * test checks how the child ended (the Ended kind and its code), what was captured on stdout and
 * stderr, and that deadlines, output caps and the caller's death take down the child and its
 * process group. Durations come from timed() and are bounded loosely, well above the expected
 * times. The support helpers wait for pid files that scripts write and poll whether those pids
 * still run.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace ckiv::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// The children here are shell one-liners; production code never runs a shell.
SpawnSpec shell(std::string script, std::optional<std::string> stdin_text = std::nullopt) {
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.stdin_text = std::move(stdin_text);
  // A default limit, so a child that hangs still ends the test.
  spec.limit = 20s;
  return spec;
}

template <typename F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Spawn, PipesStdinAndKeepsTheStreamsAndStatusApart) {
  // Stdin text without a final line feed comes back unchanged, stderr is kept apart, and code
  // holds the exit status 3.
  auto r = run_process(shell("cat; echo oops >&2; exit 3", "hello\nworld"));
  EXPECT_EQ(r.how, Ended::Exited);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "hello\nworld");
  EXPECT_EQ(r.err, "oops\n");

  auto quiet = run_process(shell("cat"));  // no stdin text: the child reads end of file
  EXPECT_TRUE(quiet.exited_zero());
  EXPECT_EQ(quiet.out, "");

  // $$ is the shell itself, so the child dies by the signal and code holds the signal number
  // rather than an exit status.
  auto killed = run_process(shell("kill -TERM $$"));
  EXPECT_EQ(killed.how, Ended::Signaled);
  EXPECT_EQ(killed.code, SIGTERM);
}

TEST(Spawn, BigInputAndBothBigOutputsDoNotDeadlock) {
  // 8 MiB in and 3 MB on stderr while cat echoes stdout exceed pipe buffers, so stdin must be fed
  // while both outputs are drained. A letter at every 4099th byte makes reordered or lost data
  // show.
  std::string big(8u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  auto r = run_process(shell("head -c 3000000 /dev/zero >&2; cat", big));
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(Spawn, AChildThatIgnoresItsStdinDoesNotKillTheCaller) {
  // The child exits without reading 4 MiB of input; the caller must survive writing to a pipe
  // nobody reads.
  auto r = run_process(shell("exit 0", std::string(4u << 20, 'x')));
  EXPECT_TRUE(r.exited_zero());
}

TEST(Spawn, HungChildrenAreKilledAtTheLimit) {
  // Three hangs: a plain sleep, a sleep after closing both outputs (so end of file on the pipes is
  // not taken as exit), and a read waiting for a line feed the input never has.
  for (const char* script : {"exec sleep 30", "exec >&- 2>&-; exec sleep 30", "read line; exec sleep 30"}) {
    auto spec = shell(script, std::string("no newline"));
    spec.limit = 300ms;
    SpawnResult r;
    auto took = timed([&] { r = run_process(spec); });
    EXPECT_EQ(r.how, Ended::TimedOut) << script;
    EXPECT_LT(took, 5s) << script;
  }
}

TEST(Spawn, OutputLeftToADescendantIsNotWaitedFor) {
  SpawnResult r;
  // The background sleep keeps the pipes open, yet the result must come once the shell exits,
  // within 4s of the 5s sleep.
  auto took = timed([&] { r = run_process(shell("sleep 5 & echo done")); });
  EXPECT_TRUE(r.exited_zero());
  EXPECT_EQ(r.out, "done\n");
  EXPECT_LT(took, 4s);
}

TEST(Spawn, OutputPastTheCapKillsTheChild) {
  auto spec = shell("head -c 100000 /dev/zero; exec sleep 30");
  spec.output_cap = 1000;
  auto r = run_process(spec);
  EXPECT_EQ(r.how, Ended::OutputCapped);
  // The cap covers both streams together.
  EXPECT_LE(r.out.size() + r.err.size(), 1000u);
}

TEST(Spawn, EnvironmentEditsApplyToTheBaseEnvironment) {
  SpawnSpec spec;
  spec.program = "/usr/bin/env";
  // spec.env is the base; set overrides A and adds C, removed drops B, the unknown MISSING changes
  // nothing, and BB survives though its name starts with B.
  spec.env = Environment({"A=1", "B=2", "KEEP=3", "BB=4"});
  spec.set = {{"A", "9"}, {"C", "value with blanks; $(no shell)"}};
  spec.removed = {"B", "MISSING"};
  auto r = run_process(spec);
  ASSERT_TRUE(r.exited_zero()) << r.err;
  std::vector<std::string> lines;
  // Splits the output into lines at each line feed.
  for (std::size_t start = 0, end; start < r.out.size(); start = end + 1) {
    end = r.out.find('\n', start);
    lines.push_back(r.out.substr(start, end - start));
  }
  EXPECT_THAT(lines, UnorderedElementsAre("A=9", "KEEP=3", "BB=4", "C=value with blanks; $(no shell)"));
}

TEST(Spawn, ArgumentsReachTheChildVerbatim) {
  SpawnSpec spec;
  spec.program = "/usr/bin/printf";
  // printf repeats its format for each argument, so each argument appears bracketed exactly as
  // given: no splitting, substitution or globbing, and the empty one gives "[]".
  spec.args = {"[%s]", "a b", "$(touch /tmp/x)", "*", ""};
  auto r = run_process(spec);
  EXPECT_EQ(r.out, "[a b][$(touch /tmp/x)][*][]");
}

TEST(Spawn, AProgramThatCannotStartIsAStartFailure) {
  const testing::TempDir temp("ckiv-spawn");
  const std::filesystem::path dir = temp.path();
  auto plain = (dir / "plain").string();
  // The stub exists but has no execute bit, which gives EACCES rather than ENOENT.
  testing::put_stub_program(plain, std::filesystem::perms(0644));

  SpawnSpec spec;
  spec.program = (dir / "missing").string();
  auto missing = run_process(spec);
  EXPECT_EQ(missing.how, Ended::StartFailed);
  // For a start failure, code holds the errno.
  EXPECT_EQ(missing.code, ENOENT);
  spec.program = plain;
  auto denied = run_process(spec);
  EXPECT_EQ(denied.how, Ended::StartFailed);
  EXPECT_EQ(denied.code, EACCES);
}

using testing::await_pid;
using testing::ends_soon;
using testing::running;

TEST(Spawn, TheDeadlineAndTheOutputCapKillTheWholeProcessGroup) {
  const testing::TempDir temp("ckiv-group");
  const std::filesystem::path dir = temp.path();
  auto pid_file = (dir / "pid").string();
  struct Case {
    const char* what;
    std::string script;
    std::size_t cap;
    Ended how;
  };
  // The background sleep is a grandchild in the child's group; the 16 MiB cap keeps the deadline
  // case from capping, and the second case outputs past its 1000-byte cap first.
  const Case cases[] = {
      {"deadline", "sleep 60 & echo $! > '" + pid_file + "'; wait", 16u << 20, Ended::TimedOut},
      {"output cap", "sleep 60 & echo $! > '" + pid_file + "'; head -c 100000 /dev/zero; wait", 1000,
       Ended::OutputCapped},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    auto spec = shell(c.script);
    spec.limit = 500ms;
    spec.output_cap = c.cap;
    SpawnResult r;
    auto took = timed([&] { r = run_process(spec); });
    EXPECT_EQ(r.how, c.how) << c.what;
    EXPECT_LT(took, 5s) << c.what;
    auto text = read_file(pid_file);
    ASSERT_TRUE(text) << c.what;
    pid_t grandchild = std::stoi(*text);
    // Allows up to 100 × 10ms for the grandchild to be reaped after the kill.
    for (int i = 0; i < 100 && running(grandchild); ++i) ::usleep(10000);
    EXPECT_FALSE(running(grandchild)) << c.what << ": the grandchild outlived the kill";
  }
}

// A caller process of its own that runs `script` through run_process and is
// then killed from outside.
pid_t start_caller(const std::string& script) {
  // The forked copy runs the child with no limit, so only the caller's death can end it; _exit
  // leaves without running the test process's exit handlers in the fork.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto spec = shell(script);
    spec.limit = std::nullopt;
    run_process(spec);
    ::_exit(0);
  }
  return pid;
}

TEST(Spawn, ChildrenDieWithTheirCallerHoweverItIsStopped) {
  const testing::TempDir temp("ckiv-orphan");
  const std::filesystem::path dir = temp.path();
  const auto child_file = (dir / "child").string(), grandchild_file = (dir / "grandchild").string();
  const std::string script = "sleep 60 & echo $! > '" + grandchild_file + "'; echo $$ > '" + child_file + "'; wait";
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    std::filesystem::remove(child_file);
    std::filesystem::remove(grandchild_file);
    const pid_t caller = start_caller(script);
    ASSERT_GT(caller, 0);
    // Both pid files must exist before the signal, or the kill could land before the family is
    // running.
    auto child = await_pid(child_file), grandchild = await_pid(grandchild_file);
    ASSERT_TRUE(child && grandchild) << strsignal(sig);
    ::kill(caller, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    // The caller must still die of the very signal it was sent.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << ": the caller ends as before";
    EXPECT_TRUE(ends_soon(*child)) << strsignal(sig) << ": the child outlived its caller";
    // SIGKILL leaves nobody to end the group: the child's own children are its to end.
    if (sig != SIGKILL) {
      EXPECT_TRUE(ends_soon(*grandchild)) << strsignal(sig) << ": the child's group outlived its caller";
    }
    ::kill(*grandchild, SIGKILL);
  }
}

TEST(Spawn, AChildLeadsItsOwnProcessGroupAndRunsInTheGivenDirectory) {
  const testing::TempDir temp("ckiv-cwd");
  const std::filesystem::path dir = temp.path();
  // The shell prints its folder, its process group id and its pid; a group id equal to the pid
  // means it leads its own group.
  auto spec = shell("pwd; ps -o pgid= -p $$; echo $$");
  spec.cwd = dir.string();
  auto r = run_process(spec);
  ASSERT_TRUE(r.exited_zero()) << r.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < r.out.size(); start = end + 1) {
    end = r.out.find('\n', start);
    auto line = r.out.substr(start, end - start);
    // ps pads its column with leading blanks.
    line.erase(0, line.find_first_not_of(' '));
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // Compared with the canonical path, since the temporary folder's path may pass through links.
  EXPECT_EQ(lines[0], std::filesystem::canonical(dir).string());
  EXPECT_EQ(lines[1], lines[2]);

  spec.cwd = (dir / "missing").string();
  // A working folder that does not exist fails the start.
  EXPECT_EQ(run_process(spec).how, Ended::StartFailed);
}

TEST(Spawn, InheritedStreamsGoStraightToTheCallersOwn) {
  const testing::TempDir temp("ckiv-inherit");
  const auto path = std::filesystem::path(temp.path()) / "out";
  int file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  // Buffered test output is flushed first so none of it lands in the file after the dup2.
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(file, 1);
  auto spec = shell("echo to the terminal; exit 7");
  spec.stdio = Stdio::Inherit;
  spec.limit = std::nullopt;
  // With Inherit the child writes straight to the redirected stdout, so nothing is captured in
  // r.out.
  auto r = run_process(spec);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(r.how, Ended::Exited);
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(path.string()), "to the terminal\n");
}

TEST(FindOnPath, TakesTheFirstExecutableFileAndSkipsEmptyEntries) {
  const testing::TempDir temp("ckiv-path");
  const std::filesystem::path dir = temp.path();
  for (const char* sub : {"none", "noexec", "isdir/kiv", "good", "later"})
    std::filesystem::create_directories(dir / sub);
  auto make = [&](const char* sub, unsigned mode) {
    testing::put_stub_program((dir / sub / "kiv").string(), std::filesystem::perms(mode));
  };
  make("noexec", 0644);
  make("good", 0755);
  make("later", 0755);
  auto d = [&](const char* sub) { return (dir / sub).string(); };
  // Search order: "none" has no kiv, the empty entry is skipped, noexec's kiv lacks the execute
  // bit, isdir/kiv is a folder, and good/ ends with a slash but yields "good/kiv" with no doubled
  // slash; "later" is never reached.
  auto list = d("none") + "::" + d("noexec") + ":" + d("isdir") + ":" + d("good") + "/:" + d("later");
  EXPECT_EQ(find_on_path("kiv", list), d("good") + "/kiv");
  EXPECT_EQ(find_on_path("kiv", d("none") + ":" + d("noexec")), std::nullopt);
  EXPECT_EQ(find_on_path("kiv", ""), std::nullopt);
  // A name with a slash is taken as given rather than searched, so an empty list does not matter
  // here, and the non-executable file at 933 gives none even though the list holds a good one.
  EXPECT_EQ(find_on_path(d("later") + "/kiv", ""), d("later") + "/kiv");
  EXPECT_EQ(find_on_path(d("noexec") + "/kiv", list), std::nullopt);
}

}  // namespace
}  // namespace ckiv::platform
