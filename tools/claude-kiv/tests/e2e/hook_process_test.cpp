// The built claude-kiv as Claude Code runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace ckiv::e2e {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A well-formed SessionStart payload with source "startup", reused wherever a test needs a valid
// body so that only the event name, the arguments or the environment changes; no test here creates
// its transcript path.
const std::string SESSION_START = R"({"session_id":"e2e-s-1","transcript_path":"/nowhere/e2e-s-1.jsonl",)"
                                  R"("cwd":"/tmp","hook_event_name":"SessionStart","source":"startup"})";

// A hook that went wrong in any way still ends the Claude Code session's hook cleanly.
void expect_quiet_success(const RunResult& run, const std::string& what) {
  // Exit 0 and an empty stdout mean Claude Code gets nothing to act on, so any failure can only
  // show up as a single stderr line.
  EXPECT_EQ(run.status, 0) << what;
  EXPECT_EQ(run.out, "") << what;
  // The raw stderr is streamed into the failure message so that the extra lines can be seen.
  EXPECT_LE(run.err_lines().size(), 1u) << what << ": " << run.err;
  // Each stderr line, and at most one is allowed, must carry the hook's prefix, so that nothing
  // else on stderr leaks through.
  for (const auto& line : run.err_lines()) EXPECT_THAT(line, StartsWith("claude-kiv hook: ")) << what;
}

// Every malformed payload is run under two event names; besides ending quietly, the hook must make
// no core call and leave the env file empty.
TEST(HookProcess, BadPayloadsEndQuietlyWithoutTouchingTheCore) {
  Sandbox box;
  struct Case {
    std::string what;
    std::string payload;
  };
  // "huge and cut short" is 6u << 20 = 6,291,456 'x' bytes with no closing quote or brace, so it
  // is both oversized and invalid JSON; "invalid UTF-8" hides the bytes 0xff 0xfe inside a string
  // value.
  const Case cases[] = {
      {"invalid JSON", "{\"session_id\": "},
      {"array payload", "[{\"session_id\":\"e2e-s-1\"}]"},
      {"string payload", "\"SessionStart\""},
      {"invalid UTF-8", "{\"session_id\":\"e2e-\xff\xfe\",\"source\":\"startup\"}"},
      {"empty stdin", ""},
      {"huge and cut short", "{\"session_id\":\"e2e-s-1\",\"prompt\":\"" + std::string(6u << 20, 'x')},
  };
  for (const auto& c : cases) {
    for (const char* event : {"SessionStart", "UserPromptSubmit"}) {
      auto run = box.run_hook(event, c.payload);
      expect_quiet_success(run, c.what + " / " + event);
      EXPECT_THAT(run.calls, IsEmpty()) << c.what;
      EXPECT_EQ(run.env_file, "") << c.what;
    }
  }
}

// The payload is valid JSON over 6 MiB, sent for an event the hook does not know; unlike the bad
// payloads, stderr must be empty too, so not even a size warning is allowed.
TEST(HookProcess, AHugeValidPayloadForAnUnknownEventIsANoOp) {
  Sandbox box;
  std::string payload = R"({"session_id":"e2e-s-1","prompt":")" + std::string(6u << 20, 'x') + "\"}";
  auto run = box.run_hook("FutureEvent", payload);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.calls, IsEmpty());
}

TEST(HookProcess, UnknownEventsAndAMissingEventNameDoNothing) {
  Sandbox box;
  box.reply("", "anything");
  // Event names must match exactly: a wrong case, a leading space or no name at all all count as
  // unknown.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"hook", "FutureEvent"}, {"hook", "sessionstart"}, {"hook", " SessionStart"}, {"hook"}}) {
    auto run = box.run(args, SESSION_START);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.calls, IsEmpty());
  }
  // The env file is checked once, after all four runs, so none of them may have written it.
  EXPECT_EQ(box.env_file(), "");
}

TEST(HookProcess, APsycheTurnStandsTheHookDown) {
  Sandbox box;
  // An endpoint id is set as well, so the runs below would have had an identity to act on if the
  // guard did not stop them.
  box.set_env("KIV_PSYCHE_TURN", "1").set_env("KIV_ENDPOINT_ID", "ep-outer");
  for (const char* event : {"SessionStart", "UserPromptSubmit", "Stop"}) {
    auto run = box.run_hook(event, SESSION_START);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.calls, IsEmpty()) << event;
  }
  EXPECT_EQ(box.env_file(), "");

  // The guard is what stood it down: an empty value does not.
  box.set_env("KIV_PSYCHE_TURN", "");
  auto run = box.run_hook("SessionStart", SESSION_START);
  EXPECT_EQ(run.status, 0);
  // This only asks for at least one core call; which calls are made is not checked here.
  EXPECT_THAT(run.calls, Not(IsEmpty()));
}

TEST(HookProcess, FrontStatuses) {
  Sandbox box;
  // No arguments, -h and --help all print usage to stdout and exit 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}}) {
    auto run = box.run(args, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, AllOf(HasSubstr("usage: claude-kiv"), HasSubstr("hook <Event>")));
    EXPECT_EQ(run.err, "");
  }

  // An unknown subcommand exits 2 and quotes the word on stderr; "digset" is one transposition
  // away from "digest", so a near miss is refused as well.
  auto unknown = box.run({"digset"}, "");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, HasSubstr("\"digset\""));

  // A stale hook configuration: `claude-kiv <Event>` must not disturb the session.
  for (const char* event : {"SessionStart", "Stop", "StopFailure"}) {
    // The event name is given as the subcommand itself, without "hook".
    auto stale = box.run({event}, SESSION_START);
    EXPECT_EQ(stale.status, 0) << event;
    EXPECT_EQ(stale.out, "") << event;
    EXPECT_EQ(stale.err, "") << event;
    EXPECT_THAT(stale.calls, IsEmpty());
  }
}

TEST(HookProcess, ARefusedCoreCallSaysOneLineAndStillEndsCleanly) {
  Sandbox box;
  // whoami answers with id ep-1, while session-end exits with status 1.
  box.reply("whoami --json", R"({"id":"ep-1"})");
  box.reply("api --adapter claude-kiv session-end", "", "", 1);
  auto run = box.run_hook("SessionEnd", R"({"session_id":"e2e-s-1","hook_event_name":"SessionEnd"})");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // The single line names the endpoint, the session and kiv's exit status; the hook itself still
  // exits 0 with nothing on stdout.
  EXPECT_THAT(run.err_lines(), ElementsAre("claude-kiv hook: SESSION_END FAILED — session-end of \"ep-1\" for session "
                                           "\"e2e-s-1\" failed: kiv exited with status 1; the core still holds its "
                                           "perch"))
      << ::testing::PrintToString(run.call_lines());
}

TEST(HookProcess, EverySubcommandRefusesAnUnknownFlagAndNamesIt) {
  Sandbox box;
  for (const char* word : {"digest", "history", "echo-commune", "psyche", "post-update", "translate", "launch"}) {
    auto run = box.run({word, "--some", "arg"}, "");
    // A negative status is reported as a crash and a zero status as an accepted flag; either fails
    // the check.
    EXPECT_GT(run.status, 0) << word << (run.status < 0 ? " crashed" : " accepted it");
    EXPECT_EQ(run.out, "") << word;
    // Each subcommand must name the rejected flag on stderr.
    EXPECT_THAT(run.err, HasSubstr("--some")) << word;
  }
}

}  // namespace
}  // namespace ckiv::e2e
