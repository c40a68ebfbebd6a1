// The built claude-kiv's echo-commune, launch and post-update against a fake Claude Code (and ccs).
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace ckiv::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Probe reply listing --safe-mode but not --no-session-persistence, so summarizer turns end with
// --safe-mode and carry no persistence flag.
const std::string HELP = "Options:\n  --safe-mode  Start without hooks\n";

// Takes the calls by value and drops every --help probe, leaving only summarizer turns.
std::vector<ClaudeCall> without_probe(std::vector<ClaudeCall> calls) {
  std::erase_if(calls, [](const ClaudeCall& c) { return c.args == std::vector<std::string>{"--help"}; });
  return calls;
}

TEST(EchoCommuneE2e, ATailOnStdinIsSummarizedByAReadOnlyTurn) {
  // When stdin carries a transcript tail, it is appended after the summarizer prompt under a
  // separator line, and the turn gets only the Read tool.
  Sandbox box;
  box.install_claude().set_env("KIV_ENDPOINT_ID", "outer");
  box.claude_reply({.match = "--help", .out = HELP});
  // This reply answers the read-only summarizer turn; its output must pass through to stdout
  // unchanged.
  box.claude_reply({.match = "--tools Read", .out = "<project-context>task X, half done</project-context>\n"});
  auto run = box.run({"echo-commune", "--id", "ep-1", "--session-id", "s-9"}, "{\"type\":\"user\"}\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "<project-context>task X, half done</project-context>\n");
  auto calls = without_probe(box.claude_calls());
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(calls[0].args, ElementsAre("-p", "--model", "sonnet", "--fallback-model", "opus", "--effort", "medium",
                                         "--dangerously-skip-permissions", "--disable-slash-commands", "--tools",
                                         "Read", "--safe-mode"));
  EXPECT_THAT(calls[0].stdin_text, StartsWith("You are the echo-commune summarizer for kiv agent \"ep-1\""));
  EXPECT_THAT(calls[0].stdin_text, EndsWith("---- transcript tail ----\n{\"type\":\"user\"}\n"));
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"KIV_PSYCHE_TURN", "1"}}));
  EXPECT_THAT(run.calls, IsEmpty());  // the core is not asked when the tail is given
}

// The help text lists --no-session-persistence, which then comes right after -p so the summarizer
// turn leaves no saved session behind.
TEST(EchoCommuneE2e, AClaudeThatCanLeaveTheTurnUnsavedIsToldTo) {
  // As Claude Code 2.1's --help lists it.
  const std::string help =
      "Options:\n  --no-session-persistence              Don't save sessions to disk; they can't\n"
      "                                        be resumed (only works with --print)\n"
      "  --safe-mode                           Start with all customizations disabled\n";
  Sandbox box;
  box.install_claude();
  box.claude_reply({.match = "--help", .out = help});
  box.claude_reply({.match = "--tools Read", .out = "summary\n"});
  // Two runs in one sandbox show the probe result is reused: the three calls are one probe and two
  // identical turns.
  for (int run_no = 0; run_no < 2; ++run_no) {
    auto run = box.run({"echo-commune", "--id", "ep-1", "--session-id", "s-9"}, "{\"type\":\"user\"}\n");
    EXPECT_EQ(run.status, 0) << run.err;
  }
  auto calls = box.claude_calls();
  ASSERT_THAT(calls, SizeIs(3)) << "the help is asked once";
  EXPECT_THAT(calls[1].args, ElementsAre("-p", "--no-session-persistence", "--model", "sonnet", "--fallback-model",
                                         "opus", "--effort", "medium", "--dangerously-skip-permissions",
                                         "--disable-slash-commands", "--tools", "Read", "--safe-mode"));
  EXPECT_EQ(calls[2].args, calls[1].args);
}

// With only whitespace on stdin, the runner asks the core for endpoint-info and looks under the
// CLAUDE_CONFIG_DIR from read_env; since that directory does not exist, it prints the marker,
// exits 0 and never starts claude.
TEST(EchoCommuneE2e, NoTranscriptFoundIsTheMarker) {
  Sandbox box;
  box.install_claude();
  box.reply("endpoint-info", R"({"id":"ep-1","read_env":{"CLAUDE_CONFIG_DIR":")" + box.root() + R"(/nowhere"}})");
  auto run = box.run({"echo-commune", "--id", "ep-1", "--session-id", "s-9"}, " \n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "(echo-commune: no transcript located for session s-9 of ep-1 — no context delta captured for "
            "this reset)\n");
  EXPECT_THAT(run.call_lines(), ElementsAre("endpoint-info ep-1 --json"));
  EXPECT_THAT(box.claude_calls(), IsEmpty());
}

TEST(EchoCommuneE2e, ALocatedTranscriptIsSummarizedFromItsTail) {
  // Claude Code 2.1's layout: <config dir>/projects/<cwd with '-' for every other character>/<sid>.jsonl.
  for (const bool in_record : {true, false}) {
    Sandbox box;
    box.install_claude();
    box.claude_reply({.match = "--help", .out = HELP});
    box.claude_reply({.match = "--tools Read", .out = "summary\n"});
    const std::string config = in_record ? box.root() + "/ccs-1" : box.home() + "/.claude";
    std::filesystem::create_directories(config + "/projects/-work-app");
    std::ofstream(config + "/projects/-work-app/s-9.jsonl")
        << "{\"type\":\"user\",\"n\":1}\n{\"type\":\"assistant\"}\n";
    box.reply("endpoint-info", in_record ? R"({"id":"ep-1","read_env":{"CLAUDE_CONFIG_DIR":")" + config + R"("}})"
                                         : std::string(R"({"id":"ep-1"})"));
    // Empty stdin forces the lookup; the turn's stdin must end with the whole two-line file, so a
    // short transcript is its own tail.
    auto run = box.run({"echo-commune", "--id", "ep-1", "--session-id", "s-9"}, "");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "summary\n");
    auto calls = without_probe(box.claude_calls());
    ASSERT_THAT(calls, SizeIs(1));
    EXPECT_THAT(calls[0].stdin_text, EndsWith("{\"type\":\"user\",\"n\":1}\n{\"type\":\"assistant\"}\n"));
  }
  // A session id that would leave the projects root is never looked up.
  Sandbox box;
  box.install_claude();
  std::filesystem::create_directories(box.home() + "/.claude/projects/p");
  // A real file sits where "../x" would lead, so getting the marker shows the id was refused
  // rather than merely not found.
  std::ofstream(box.home() + "/.claude/x.jsonl") << "{}\n";
  auto run = box.run({"echo-commune", "--id", "ep-1", "--session-id", "../x"}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith("(echo-commune: no transcript located"));
}

// A failing summarizer makes the run exit 1 with empty stdout and its exit code named on stderr.
TEST(EchoCommuneE2e, ASummarizerThatFailsOrSaysNothingGivesNoSummary) {
  Sandbox box;
  box.install_claude();
  box.claude_reply({.match = "--help", .out = HELP});
  box.claude_reply({.match = "-p", .out = "Error: something broke", .status = 1});
  auto failed = box.run({"echo-commune", "--id", "ep-1", "--session-id", "s-9"}, "{}\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, StartsWith("claude-kiv echo-commune: the summarizer failed (exit code: 1) — no summary"));

  Sandbox quiet;
  // Output made only of blank lines counts as no summary and also exits 1.
  quiet.install_claude().claude_reply({.match = "-p", .out = "\n \n"});
  auto silent = quiet.run({"echo-commune", "--id", "ep-1", "--session-id", "s-9"}, "{}\n");
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.out, "");
  EXPECT_THAT(silent.err, StartsWith("claude-kiv echo-commune: the summarizer printed nothing"));
}

TEST(LaunchE2e, StartsTheNamedSessionAndAnswersItsStatus) {
  Sandbox box;
  // ccs is installed as a separate program and chosen with --cli; the child's exit status 7
  // becomes launch's own status.
  box.install_claude("ccs");
  box.claude_reply({.match = "--remote-control", .status = 7});
  // The node value is trimmed, as the display name shows box-3 without the spaces.
  auto run = box.run({"launch", "--id", "ep-1", "--cli", "ccs", "--node", " box-3 ", "--resume", "sid-0"}, "");
  EXPECT_EQ(run.status, 7) << run.err;
  auto calls = box.claude_calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].prog, "ccs");
  // The test binary's working directory names the project.
  std::string project = std::filesystem::current_path().filename().string();
  // Display name form is id @ node followed by the project directory name with a trailing slash in
  // parentheses.
  std::string display = "ep-1 @ box-3 (" + project + "/)";
  ASSERT_THAT(calls[0].args, SizeIs(7));
  EXPECT_THAT(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 4),
              ElementsAre("-r", "sid-0", "-n", display));
  EXPECT_EQ(calls[0].args[4], "--remote-control");
  // The remote-control name begins with id and node joined by double dashes; only that prefix is
  // fixed by the test.
  EXPECT_THAT(calls[0].args[5], StartsWith("ep-1--box-3--"));
  EXPECT_EQ(calls[0].args[6], "--dangerously-skip-permissions");
  EXPECT_EQ(calls[0].env.at("KIV_SESSION_NAME"), display);

  // Without --cli the runner looks for claude, which this sandbox lacks, and exits 127.
  auto missing = box.run({"launch", "--id", "ep-1"}, "");
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.err, "claude-kiv launch: claude not found on PATH\n");
  // launch accepts no --help; any unknown argument exits 2 with that message.
  auto bad = box.run({"launch", "--help"}, "");
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, StartsWith("claude-kiv launch: unknown arg: --help\n"));
}

// Registry contents as a finished marketplace add and plugin install leave them; kivc@nplex is the
// plugin id the later commands use.
const std::string MARKET = R"({"nplex":{"source":{"source":"github","repo":"Talvex/nplex"}}})";
const std::string PLUGINS = R"({"version":2,"plugins":{"kivc@nplex":[{"scope":"user"}]}})";

// Points CLAUDE_CONFIG_DIR into the sandbox, so the plugin registries the runner reads live in
// plugins_dir.
struct PostUpdateE2e : ::testing::Test {
  Sandbox box;
  std::string plugins_dir = box.root() + "/config/plugins";

  void SetUp() override { box.set_env("CLAUDE_CONFIG_DIR", box.root() + "/config"); }
  // Shell action the fake claude runs to write one registry file, so the runner finds it set up
  // after that command; the JSON is wrapped in single quotes and must contain none.
  std::string writes(const std::string& name, const std::string& json) const {
    return "mkdir -p '" + plugins_dir + "' && printf '%s' '" + json + "' > '" + plugins_dir + "/" + name + "'";
  }
  // Writes both registries up front, so the runner sees a configured machine and takes the update
  // path.
  void registries(const std::string& market, const std::string& plugins) const {
    platform::write_file_atomic(plugins_dir + "/known_marketplaces.json", market);
    platform::write_file_atomic(plugins_dir + "/installed_plugins.json", plugins);
  }
  // Renders each recorded call as its program then its arguments joined by spaces, e.g. "claude
  // plugin install kivc@nplex".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& call : box.claude_calls()) {
      std::string line = call.prog;
      for (const auto& arg : call.args) line += " " + arg;
      out.push_back(line);
    }
    return out;
  }
};

// With no registries, the runner adds the marketplace and installs the plugin, then prints a
// verified line; the output ends with the update-message marker.
TEST_F(PostUpdateE2e, AFreshMachineGetsTheMarketplaceAndThePluginInstalled) {
  box.install_claude();
  box.claude_reply({.match = "marketplace add", .action = writes("known_marketplaces.json", MARKET)});
  box.claude_reply({.match = "plugin install",
                    .out = "Plugin \"kivc\" installed for scope user.\n",
                    .action = writes("installed_plugins.json", PLUGINS)});
  auto ctx = box.root() + "/update.json";
  platform::write_file_atomic(ctx, R"({"adapter_applied":false})");
  auto run = box.run({"post-update", "--update-context", ctx}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(lines(), ElementsAre("claude plugin marketplace add Talvex/nplex", "claude plugin install kivc@nplex"));
  EXPECT_THAT(run.out, HasSubstr("\xE2\x9C\x94 VERIFIED: nplex marketplace registered + Claude Code plugin \"kivc\" "
                                 "installed."));
  EXPECT_THAT(run.out, EndsWith("\n!!update-message!!\n"));
}

TEST_F(PostUpdateE2e, AnUpdateIsReworded) {
  // Both registries present: the marketplace is updated, then the plugin once for each installed
  // program, claude before ccs.
  box.install_claude().install_claude("ccs");
  registries(MARKET, PLUGINS);
  // prog limits this reply to claude, so only claude's update prints the version line that gets
  // reworded.
  box.claude_reply({.match = "plugin update kivc@nplex",
                    .prog = "claude",
                    .out = "Plugin \"kivc\" updated from 0.1.3 to 0.1.8 for scope user. Restart to apply changes.\n"});
  auto run = box.run({"post-update"}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(lines(), ElementsAre("claude plugin marketplace update nplex", "claude plugin update kivc@nplex",
                                   "ccs plugin update kivc@nplex"));
  EXPECT_THAT(run.out, StartsWith("\xE2\x9C\x94 Claude Code plugin \"kivc\" updated from 0.1.3 to 0.1.8. Active"));
  EXPECT_THAT(run.out, HasSubstr("updated 0.1.3 \xE2\x86\x92 0.1.8"));
  // The child's restart advice must not survive the rewording.
  EXPECT_THAT(run.out, Not(HasSubstr("Restart to apply")));
}

TEST_F(PostUpdateE2e, AFailedInstallIsNeitherVerifiedNorAnnounced) {
  box.install_claude();
  box.claude_reply({.match = "marketplace add", .action = writes("known_marketplaces.json", MARKET)});
  // A failed install leaves installed_plugins.json unwritten; the run exits 1, prints nothing on
  // stdout and quotes the failing command and its stderr, even though the context says the adapter
  // was applied.
  box.claude_reply({.match = "plugin install", .err = "Failed to install plugin: network unreachable\n", .status = 1});
  auto ctx = box.root() + "/update.json";
  platform::write_file_atomic(ctx, R"({"adapter_applied":true})");
  auto run = box.run({"post-update", "--update-context", ctx}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("`claude plugin install kivc@nplex` failed (exit code: 1)"));
  EXPECT_THAT(run.err, HasSubstr("network unreachable"));
}

// A registry that does not parse stops the run before any claude command.
TEST_F(PostUpdateE2e, ARegistryThatIsNotJsonIsAClearFailure) {
  box.install_claude();
  registries("not json", PLUGINS);
  auto run = box.run({"post-update"}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("known_marketplaces.json is not JSON"));
  EXPECT_THAT(box.claude_calls(), IsEmpty());
}

TEST_F(PostUpdateE2e, ClaudeCodesInstallerRunsOnlyOnRequest) {
  // With no claude installed and no --install-claude, the run exits 1 and shows the installer
  // command and the flag that runs it.
  auto asked = box.run({"post-update"}, "");
  EXPECT_EQ(asked.status, 1);
  EXPECT_THAT(asked.err, HasSubstr("curl -fsSL https://claude.ai/install.sh | bash"));
  EXPECT_THAT(asked.err, HasSubstr("--install-claude"));

  // A stand-in for curl serves an installer that puts the fake claude in ~/.local/bin.
  std::string script = "mkdir -p \"$HOME/.local/bin\" && cp '" CLAUDE_KIV_TEST_DIR
                       "/e2e/fake_claude.sh' \"$HOME/.local/bin/claude\" && chmod 755 \"$HOME/.local/bin/claude\"\n";
  // The curl script records its arguments, keeps the value after --output, requires the last
  // argument to be the overriding URL or exits 22, and writes the installer script to that output
  // path.
  std::string curl = "#!/bin/sh\necho \"$@\" > '" + box.root() +
                     "/curl.args'\nwhile [ $# -gt 1 ]; do\n"
                     "  if [ \"$1\" = --output ]; then out=$2; fi\n  shift\ndone\n"
                     "[ \"$1\" = https://installer.test/install.sh ] || exit 22\n"
                     "printf '%s' '" +
                     script + "' > \"$out\"\n";
  platform::write_file_atomic(box.root() + "/bin/curl", curl);
  ::chmod((box.root() + "/bin/curl").c_str(), 0755);
  // Overrides the installer URL so the curl script accepts the download.
  box.set_env("CLAUDE_KIV_INSTALLER_URL", "https://installer.test/install.sh");
  box.claude_reply({.match = "marketplace add", .action = writes("known_marketplaces.json", MARKET)});
  box.claude_reply({.match = "plugin install", .action = writes("installed_plugins.json", PLUGINS)});
  // After installing, the run goes on with the new claude to add the marketplace and install the
  // plugin, and curl must have been given --proto =https.
  auto installed = box.run({"post-update", "--install-claude"}, "");
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_THAT(platform::read_file(box.root() + "/curl.args").value_or(""), HasSubstr("--proto =https"));
  EXPECT_THAT(installed.out, HasSubstr("**Claude Code was just installed**"));
  EXPECT_THAT(lines(), ElementsAre("claude plugin marketplace add Talvex/nplex", "claude plugin install kivc@nplex"));
}

}  // namespace
}  // namespace ckiv::e2e
