/*
 * Drives run_echo_commune end to end with every outside effect replaced. The summarizer spawn, the
 * capability probe, the endpoint-record lookup and the transcript search are lambdas in EchoFront;
 * they record their calls and return fields that each test sets beforehand. A test sets those
 * fields, calls run with stdin text and argument words, then checks the exit code, both output
 * streams and what the lambdas saw. A non-blank stdin is summarized directly, while a blank one
 * makes the front read the endpoint record for a config dir, locate the transcript and read its
 * tail. The exit codes checked here are 0 for a summary or the miss marker, 1 for a summarizer or
 * read failure, and 2 for bad arguments.
 */
#include "echo_commune/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "echo_commune/summarizer.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace ckiv::echo_commune {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The SetUp lambdas read these fields at call time, so a test may change answer, record, offers,
// located or deps after SetUp and before run.
struct EchoFront : ::testing::Test {
  testing::TempDir temp{"ckiv-echo"};
  std::filesystem::path dir = temp.path();
  std::vector<platform::SpawnSpec> runs;
  // The default summarizer answer is a clean exit 0 with one project-context line, which the front
  // passes to stdout unchanged.
  platform::SpawnResult answer{platform::Ended::Exited, 0, "<project-context>done</project-context>\n", ""};
  std::optional<std::string> record;  // none: the record cannot be read
  isolation::CliOffers offers;
  // Where locate_transcript points; when left empty the search finds nothing, and the front prints
  // the miss marker.
  std::optional<std::string> located;
  // One entry per locate call: the config root it was given (none when the record gave no usable
  // dir) and the session id.
  std::vector<std::pair<std::optional<std::string>, std::string>> locates;
  EchoCommuneDeps deps;
  std::ostringstream out, err;

  void SetUp() override {
    std::filesystem::create_directories(dir / "bin");
    testing::put_stub_program((dir / "bin" / "claude").string());
    // PATH holds only the stub's directory, so the lookup of claude succeeds; BadInputIsAClearLine
    // swaps this to show the not-found failure.
    deps.turn.env = platform::Environment({"PATH=" + (dir / "bin").string()});
    deps.turn.probe = [this](const std::string&) { return offers; };
    // No process is started: the spec is kept for inspection and the preset answer comes back.
    deps.turn.run = [this](const platform::SpawnSpec& spec) {
      runs.push_back(spec);
      return answer;
    };
    deps.endpoint_record = [this](const std::string&) -> RecordAnswer {
      if (record) return *record;
      // This miss text is quoted verbatim inside the warning that
      // AnEndpointRecordThatCannotBeReadIsSaidOnceAndTheSearchGoesOn expects.
      return tl::unexpected(RecordMiss{"`kiv endpoint-info ep --json` failed (exit code: 2)"});
    };
    deps.locate_transcript = [this](const std::optional<std::string>& root, const std::string& sid) {
      locates.emplace_back(root, sid);
      return located;
    };
  }

  // The default words give id ep and session s-1, which show up in the miss marker and in the
  // locate calls.
  int run(const std::string& stdin_text, std::vector<std::string_view> words = {"--id", "ep", "--session-id", "s-1"}) {
    std::istringstream in(stdin_text);
    return run_echo_commune(words, {in, out, err}, deps);
  }
  // Returns the text after the tail marker in the first spawned run's stdin; runs.at(0) throws if
  // nothing was spawned, so call it only after a summarizer run.
  std::string prompt_tail() const {
    const std::string marker = "---- transcript tail ----\n";
    const auto& prompt = *runs.at(0).stdin_text;
    return prompt.substr(prompt.find(marker) + marker.size());
  }
};

TEST_F(EchoFront, AStdinTailIsSummarizedWithoutLookingForTheTranscript) {
  EXPECT_EQ(run("{\"type\":\"user\"}\n"), 0);
  EXPECT_EQ(out.str(), "<project-context>done</project-context>\n");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args.front(), "-p");
  EXPECT_EQ(runs[0].args.back(), R"({"disableAllHooks":true})");
  // No cwd is chosen for the turn, and the spec lists the endpoint, session and agent id variables
  // under removed.
  EXPECT_EQ(runs[0].cwd, std::nullopt);
  EXPECT_THAT(runs[0].removed, ElementsAre("KIV_ENDPOINT_ID", "RUK_SESSION_ID", "KIV_AGENT_ID"));
  EXPECT_EQ(prompt_tail(), "{\"type\":\"user\"}\n");
  EXPECT_THAT(locates, IsEmpty());
}

TEST_F(EchoFront, ABlankStdinLocatesTheTranscriptThroughTheRecordAndReadsOnlyItsTail) {
  record = R"({"read_env":{"CLAUDE_CONFIG_DIR":"/cfg/inst"}})";
  auto transcript = (dir / "s-1.jsonl").string();
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "{\"line\":" + std::to_string(i) + "}\n";
  ASSERT_TRUE(platform::write_file_atomic(transcript, body));
  located = transcript;
  deps.tail_max = 100;
  // A space and a line feed count as blank, so this run locates the transcript instead of
  // summarizing stdin.
  EXPECT_EQ(run(" \n"), 0);
  ASSERT_EQ(locates.size(), 1u);
  // The root is the record's CLAUDE_CONFIG_DIR with /projects appended.
  EXPECT_EQ(locates[0].first, "/cfg/inst/projects");
  EXPECT_EQ(locates[0].second, "s-1");
  EXPECT_EQ(prompt_tail(), std::string(tail_bound(body, 100)));
  EXPECT_THAT(prompt_tail(), EndsWith("{\"line\":1999}\n"));
}

TEST_F(EchoFront, TheThrowawayTurnIsNotSavedWhereTheCliCanLeaveItUnsaved) {
  for (bool offered : {false, true}) {
    runs.clear();
    offers.no_session_persistence = offered;
    EXPECT_EQ(run("{\"type\":\"user\"}\n"), 0);
    ASSERT_EQ(runs.size(), 1u);
    const auto& args = runs[0].args;
    // The flag appears exactly once when the probe offers it, and not at all otherwise.
    EXPECT_EQ(std::count(args.begin(), args.end(), "--no-session-persistence"), offered ? 1 : 0);
    if (offered) {
      // When present, the flag sits right after -p, ahead of the other arguments.
      EXPECT_EQ(args.at(1), "--no-session-persistence");
    }
    EXPECT_EQ(args.front(), "-p");
    EXPECT_EQ(args.back(), R"({"disableAllHooks":true})");
  }
}

TEST_F(EchoFront, AnEndpointRecordThatCannotBeReadIsSaidOnceAndTheSearchGoesOn) {
  // Three unreadable records: a failed lookup, plain usage text and a JSON array. The last two are
  // reported as not a JSON object, with the text quoted.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "cannot read the endpoint record of ep (`kiv endpoint-info ep --json` failed (exit code: 2))"},
      {"Usage: kiv endpoint-info <id>",
       "the endpoint record of ep is not a JSON object (Usage: kiv endpoint-info <id>)"},
      {"[1,2]", "the endpoint record of ep is not a JSON object ([1,2])"},
  };
  for (const auto& [answer_text, line] : cases) {
    record = answer_text;
    err.str("");
    out.str("");
    locates.clear();
    // Empty stdin starts the search, and located is unset, so the run ends in the miss marker with
    // exit 0 despite the warning.
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(err.str(), "claude-kiv echo-commune: " + line + " — looking for the transcript without it\n");
    EXPECT_EQ(locates.at(0).first, std::nullopt);
    EXPECT_THAT(out.str(), StartsWith("(echo-commune: no transcript located"));
  }
  // A record without read_env is a record: nothing to say.
  record = R"({"id":"ep"})";
  err.str("");
  // The warning covers only an unreadable record; a readable one without read_env searches with no
  // root and says nothing.
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(err.str(), "");
}

TEST_F(EchoFront, AnEmptyTranscriptIsTheMissMarker) {
  record = R"({"id":"ep"})";
  located = (dir / "s-1.jsonl").string();
  // An existing but empty transcript is treated like a missing one: the marker is printed and no
  // summarizer is spawned.
  ASSERT_TRUE(platform::write_file_atomic(*located, ""));
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(out.str(), locate_miss_marker("ep", "s-1") + "\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_THAT(runs, IsEmpty());
}

TEST_F(EchoFront, ABoundedStdinTailMatchesTheBoundOfTheWhole) {
  deps.tail_max = 50;
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "{\"n\":" + std::to_string(i) + "}\n";
  EXPECT_EQ(run(body), 0);
  EXPECT_EQ(prompt_tail(), std::string(tail_bound(body, 50)));
}

TEST_F(EchoFront, NoTranscriptIsTheMarkerNotAFailure) {
  record = "not json";
  EXPECT_EQ(run(""), 0);
  EXPECT_THAT(out.str(), StartsWith("(echo-commune: no transcript located for session s-1 of ep"));
  EXPECT_EQ(locates.at(0).first, std::nullopt);
  EXPECT_THAT(runs, IsEmpty());
}

TEST_F(EchoFront, ASummarizerThatFailsOrSaysNothingLeavesStdoutEmpty) {
  using platform::Ended;
  // Four ways a summary is unusable: a nonzero exit, a clean exit with only whitespace on stdout,
  // a timeout, and capped output. Each must exit 1, print nothing on stdout and explain on stderr.
  const platform::SpawnResult failures[] = {
      {Ended::Exited, 1, "Error: You've hit your monthly spend limit", ""},
      {Ended::Exited, 0, " \n", "warning"},
      {Ended::TimedOut, 9, "partial", ""},
      {Ended::OutputCapped, 9, "xxxx", ""},
  };
  for (const auto& failure : failures) {
    answer = failure;
    out.str("");
    err.str("");
    EXPECT_EQ(run("{\"type\":\"user\"}\n"), 1) << failure.out;
    EXPECT_EQ(out.str(), "") << failure.out;
    EXPECT_THAT(err.str(), StartsWith("claude-kiv echo-commune: the summarizer ")) << failure.out;
  }
}

TEST_F(EchoFront, BadInputIsAClearLine) {
  EXPECT_EQ(run("x", {"--id", "ep"}), 2);
  EXPECT_THAT(err.str(), StartsWith("claude-kiv echo-commune: missing --session-id\nusage:"));
  err.str("");
  // 500 bytes with no line feed pass under the default bound. With tail_max 100 they leave no
  // whole line in the window and fail with exit 1.
  EXPECT_EQ(run(std::string(500, 'x'), {"--id", "ep", "--session-id", "s"}), 0);  // fits: summarized
  deps.tail_max = 100;
  EXPECT_EQ(run(std::string(500, 'x'), {"--id", "ep", "--session-id", "s"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("holds no whole line within 100 bytes"));
  // record is still unset here, so stderr also carries the record warning; HasSubstr tolerates
  // that.
  located = (dir / "gone.jsonl").string();
  err.str("");
  EXPECT_EQ(run(""), 1);
  EXPECT_THAT(err.str(), HasSubstr("cannot read the transcript"));
  // With claude absent from PATH, the run fails with exit 1 instead of spawning.
  deps.turn.env = platform::Environment({"PATH=/nowhere"});
  err.str("");
  EXPECT_EQ(run("{}\n"), 1);
  EXPECT_THAT(err.str(), HasSubstr("claude not found on PATH"));
}

}  // namespace
}  // namespace ckiv::echo_commune
