// The built claude-kiv stopped from outside while its child runs: a runner
// ended by a signal leaves no inner claude, and a hook killed while it hands
// a body to `kiv send` never gets a cut body sent.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "support/processes.h"
#include "support/test_host.h"

namespace ckiv::e2e {
namespace {

using testing::await_pid;
using testing::ends_soon;

// The built binary started in the background, stdin from `stdin_path`,
// its output discarded.
pid_t start(const Sandbox& box, const std::vector<std::string>& args, const std::string& stdin_path) {
  std::vector<std::string> argv_texts{CLAUDE_KIV_BIN};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto env_texts = box.environment().entries();
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Started as from a terminal, with the stop signals at their defaults: a suite run as a
  // background job starts with SIGINT ignored, and the runner would inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (::posix_spawn(&pid, CLAUDE_KIV_BIN, &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

const std::string HELP =
    "Usage: claude [options] [command] [prompt]\n\nOptions:\n"
    "  --safe-mode    Start without hooks, plugins or MCP servers\n";

TEST(RunnerKill, AStoppedRunnerLeavesNoInnerClaude) {
  struct Runner {
    const char* name;
    const char* turn_match;  // what only the inner turn's arguments hold
  };
  const Runner runners[] = {{"psyche", "-p"}, {"echo-commune", "--tools Read"}};
  for (const auto& runner : runners) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
      const std::string what = std::string(runner.name) + " / " + strsignal(sig);
      Sandbox box;
      box.install_claude();
      const std::string claude_file = box.root() + "/claude.pid", inner_file = box.root() + "/inner.pid";
      box.claude_reply({.match = "--help", .out = HELP});
      box.claude_reply({.match = runner.turn_match,
                        .action = "echo $$ > '" + inner_file + "'; echo $PPID > '" + claude_file + "'; exec sleep 60"});
      box.write_home("mind", "# mind\n");
      box.write_home("stdin", "{\"type\":\"user\"}\n");
      std::vector<std::string> args{runner.name, "--id", "ep-1", "--session-id", "sid-1"};
      if (std::string_view(runner.name) == "psyche") {
        args.insert(args.end(), {"--psyche-context-file", box.home() + "/mind"});
      }
      const pid_t pid = start(box, args, box.home() + "/stdin");
      ASSERT_GT(pid, 0) << what;
      auto claude = await_pid(claude_file);
      auto inner = await_pid(inner_file);
      ASSERT_TRUE(claude && inner) << what << ": the inner turn never started";
      ::kill(pid, sig);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid) << what;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << what << ": status " << status;
      EXPECT_TRUE(ends_soon(*claude)) << what << ": claude outlived its runner";
      // After SIGKILL nobody is left to end claude's group; what claude started is claude's.
      if (sig != SIGKILL) {
        EXPECT_TRUE(ends_soon(*inner)) << what << ": claude's group outlived its runner";
      }
      ::kill(*inner, SIGKILL);
    }
  }
}

TEST(HookKill, AHookKilledWhileHandingOverABodySendsNoCutBody) {
  Sandbox box;
  box.set_env("KIV_ENDPOINT_ID", "ep");
  box.write_home(".kiv-claude/state/session/ep.sid", "s1");
  const std::string transcript = box.root() + "/s1.jsonl";
  std::string body(1u << 20, 'b');
  for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = '\n';
  body.back() = 'e';
  ASSERT_TRUE(platform::write_file_atomic(transcript, testing::assistant_line("@<peer-a " + body + "@>")));
  box.write_home(".kiv-claude/state/digest/ep.pos", "0");
  box.write_home(".kiv-claude/state/digest/ep.src", transcript);
  box.write_home("payload",
                 nlohmann::json{{"session_id", "s1"}, {"transcript_path", transcript}, {"cwd", box.root()}}.dump());
  // A core that takes its time before reading the body; what it read to the
  // end is what it would have sent.
  const std::string sends = box.root() + "/sends";
  std::filesystem::create_directories(sends);
  const std::string kiv =
      "#!/bin/sh\n"
      "case \"$*\" in send*)\n"
      "  echo $$ > '" +
      sends + "/started.tmp'; mv '" + sends + "/started.tmp' '" + sends +
      "/started'\n"
      "  sleep 2\n"
      "  cat > '" +
      sends + "/part' && mv '" + sends + "/part' '" + sends +
      "/sent'\n"
      "  echo SENT:peer-a >&2;;\n"
      "esac\n";
  ASSERT_TRUE(platform::write_file_atomic(box.kiv_path(), kiv));
  ASSERT_EQ(::chmod(box.kiv_path().c_str(), 0755), 0);

  const pid_t hook = start(box, {"hook", "Stop"}, box.home() + "/payload");
  ASSERT_GT(hook, 0);
  auto core = await_pid(sends + "/started");
  ASSERT_TRUE(core) << "the send never started";
  ::kill(hook, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(hook, &status, 0), hook);
  EXPECT_TRUE(ends_soon(*core)) << "kiv send outlived the hook that started it";
  ::usleep(100000);
  auto sent = platform::read_file(sends + "/sent");
  if (sent) {
    EXPECT_EQ(sent->size(), body.size()) << "a cut body went out";
  }
}

}  // namespace
}  // namespace ckiv::e2e
