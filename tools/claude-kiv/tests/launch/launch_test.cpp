/*
 * Tests the launch command: parsing --id, --cli, --resume and --node into Args, building the
 * session's display name and remote-control name, and building the CLI's arguments. run_launch
 * finds the CLI on PATH, runs it on the inherited terminal with no time limit, and maps how it
 * ended to an exit code. The LaunchFront fixture replaces PATH, the project name and the spawner.
 */
#include "launch/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "launch/run.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace ckiv::launch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Parsed = tl::expected<Args, std::string>;
Parsed parse(std::vector<std::string_view> words) { return Args::parse(words); }
Args args(std::string id, std::string cli, std::optional<std::string> resume, std::optional<std::string> node) {
  return Args{std::move(id), std::move(cli), std::move(resume), std::move(node)};
}

TEST(LaunchArgs, ParsesInAnyOrderWithDefaults) {
  // Flags may come in any order, and --cli defaults to claude. An empty id is kept. The node is
  // trimmed, and a blank node or the literal "{node}" means no node.
  EXPECT_EQ(parse({"--resume", "sid-1", "--cli", "ccs", "--id", "E"}), Parsed(args("E", "ccs", "sid-1", {})));
  EXPECT_EQ(parse({"--id", "E"}), Parsed(args("E", "claude", {}, {})));
  EXPECT_EQ(parse({"--id", ""}), Parsed(args("", "claude", {}, {})));
  EXPECT_EQ(parse({"--id", "E", "--node", " n1 "}), Parsed(args("E", "claude", {}, "n1")));
  EXPECT_EQ(parse({"--id", "E", "--node", "{node}"}), Parsed(args("E", "claude", {}, {})));
  EXPECT_EQ(parse({"--id", "E", "--node", "  "}), Parsed(args("E", "claude", {}, {})));
  // A flag's value is always the next word even when it looks like a flag, and a repeated flag
  // replaces the earlier value.
  EXPECT_EQ(parse({"--id", "--cli", "--cli", "x", "--id", "F"}), Parsed(args("F", "x", {}, {})));
}

TEST(LaunchArgs, Errors) {
  // -h and --help have no special meaning and fail as unknown arguments.
  const std::pair<std::vector<std::string_view>, std::string> errors[] = {
      {{"--cli", "ccs"}, "missing --id"},
      {{"--id", "x", "--nope"}, "unknown arg: --nope"},
      {{"--id"}, "--id expects a value"},
      {{"-h"}, "unknown arg: -h"},
      {{"--help", "--id", "x"}, "unknown arg: --help"},
      {{"--id", "x", "--node"}, "--node expects a value"},
  };
  for (const auto& [words, error] : errors) EXPECT_EQ(parse(words), tl::unexpected(error));
}

TEST(Launch, NamesDegradeStepByStep) {
  // Without a node, only the id is used even when a project is known. A project with no usable
  // token is left out of the remote-control name.
  EXPECT_EQ(display_name("id", "N", "My Project"), "id @ N (My Project/)");
  EXPECT_EQ(remote_control_name("id", "N", "My Project"), "id--N--My_Project");
  EXPECT_EQ(display_name("id", "N", std::nullopt), "id @ N");
  EXPECT_EQ(remote_control_name("id", "N", std::nullopt), "id--N");
  EXPECT_EQ(remote_control_name("id", "N", "!!!"), "id--N");
  EXPECT_EQ(display_name("id", std::nullopt, "proj"), "id");
  EXPECT_EQ(remote_control_name("id", std::nullopt, "proj"), "id");
}

TEST(Launch, ProjectTokens) {
  // Each run of characters other than letters, digits, _ and - becomes one underscore, and runs at
  // either end are dropped. So é plus a space becomes one _, while "a _b" keeps both underscores,
  // and nothing left gives nullopt.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"My Project", "My_Project"},
      {"a.b/c@d", "a_b_c_d"},
      {"  padded  ", "padded"},
      {"under_score-ok", "under_score-ok"},
      {"!!! ...", std::nullopt},
      {"caf\xC3\xA9 bar", "caf_bar"},
      {"a _b", "a__b"},
      {"", std::nullopt},
  };
  for (const auto& [label, token] : cases) EXPECT_EQ(rc_project_token(label), token) << label;
}

TEST(Launch, ArgumentList) {
  // -r comes first and only when resuming, followed by the names and then the permissions flag.
  EXPECT_THAT(claude_argv(args("E", "claude", "sid-1", "N1"), "N1", "proj"),
              ElementsAre("-r", "sid-1", "-n", "E @ N1 (proj/)", "--remote-control", "E--N1--proj",
                          "--dangerously-skip-permissions"));
  EXPECT_THAT(claude_argv(args("E", "claude", {}, {}), std::nullopt, "proj"),
              ElementsAre("-n", "E", "--remote-control", "E", "--dangerously-skip-permissions"));
}

struct LaunchFront : ::testing::Test {
  // Stub claude and ccs programs are the only ones on PATH, the project is always "my repo", and
  // each spawn is recorded and answered with answer.
  testing::TempDir temp{"ckiv-launch"};
  std::filesystem::path dir = temp.path();
  std::vector<platform::SpawnSpec> runs;
  platform::SpawnResult answer{platform::Ended::Exited, 0, "", ""};
  LaunchDeps deps;
  std::ostringstream out, err;

  void SetUp() override {
    for (const char* name : {"claude", "ccs"}) testing::put_stub_program((dir / name).string());
    deps.env = platform::Environment({"PATH=" + dir.string()});
    deps.project = [] { return std::optional<std::string>("my repo"); };
    deps.run = [this](const platform::SpawnSpec& spec) {
      runs.push_back(spec);
      return answer;
    };
  }
  int run(std::vector<std::string_view> words) {
    std::istringstream in;
    return run_launch(words, {in, out, err}, deps);
  }
};

TEST_F(LaunchFront, RunsTheProgramOnTheTerminalWithTheSessionName) {
  answer.code = 3;
  // The child's exit code 3 is passed through.
  EXPECT_EQ(run({"--id", "E", "--cli", "ccs", "--node", "box", "--resume", "sid"}), 3);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, (dir / "ccs").string());
  EXPECT_THAT(runs[0].args, ElementsAre("-r", "sid", "-n", "E @ box (my repo/)", "--remote-control", "E--box--my_repo",
                                        "--dangerously-skip-permissions"));
  // The display name is also exported as KIV_SESSION_NAME, with no time limit applied.
  EXPECT_THAT(runs[0].set, ElementsAre(std::pair<std::string, std::string>{"KIV_SESSION_NAME", "E @ box (my repo/)"}));
  EXPECT_EQ(runs[0].stdio, platform::Stdio::Inherit);
  EXPECT_EQ(runs[0].limit, std::nullopt);
  answer = {platform::Ended::Signaled, 15, "", ""};
  // A child killed by signal 15 returns 128 + 15 = 143.
  EXPECT_EQ(run({"--id", "E"}), 128 + 15);
}

TEST_F(LaunchFront, FailuresAreClearLines) {
  // A CLI missing from PATH gives 127, and a usage error gives 2 with the usage printed; neither
  // one runs anything.
  EXPECT_EQ(run({"--id", "E", "--cli", "nope-cli"}), 127);
  EXPECT_EQ(err.str(), "claude-kiv launch: nope-cli not found on PATH\n");
  err.str("");
  EXPECT_EQ(run({"--cli", "ccs"}), 2);
  EXPECT_THAT(err.str(), StartsWith("claude-kiv launch: missing --id\nusage: claude-kiv launch --id"));
  EXPECT_THAT(runs, IsEmpty());
  err.str("");
  answer = {platform::Ended::StartFailed, ENOEXEC, "", ""};
  // A program that cannot be started gives 126.
  EXPECT_EQ(run({"--id", "E"}), 126);
  EXPECT_THAT(err.str(), HasSubstr("could not be started"));
}

}  // namespace
}  // namespace ckiv::launch
