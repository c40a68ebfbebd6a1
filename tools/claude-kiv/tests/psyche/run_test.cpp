/*
 * Tests run_psyche through a fixture that replaces its CLI probe and its process spawner with
 * lambdas that count probes and record each SpawnSpec. Each spawn is answered with a SpawnResult
 * the test can set. Each test writes a mind file into a temporary folder, feeds an event on stdin,
 * and checks the exit status, the stdout and stderr text and what was spawned. PATH holds only a
 * stub claude, so lookup finds a program while deps.run stands in for actually running it. The
 * cases cover a normal turn, a blank event that spawns nothing, failed turns mapped to statuses,
 * and bad arguments or a missing mind file or program.
 */
#include "psyche/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace ckiv::psyche {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A psyche front over a fake claude: the probe and the run are scripted and recorded.
struct PsycheFront : ::testing::Test {
  testing::TempDir tmp{"ckiv-psyche"};
  std::filesystem::path dir = tmp.path();
  std::string mind_path = (dir / "ep-psyche" / "psyche-context").string();
  std::vector<platform::SpawnSpec> runs;
  int probes = 0;
  platform::SpawnResult answer{platform::Ended::Exited, 0, "inner reply\n", ""};
  PsycheDeps deps;
  std::ostringstream out, err;

  void SetUp() override {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "ep-psyche");
    // The stub only has to exist and be executable for the PATH lookup; the first test checks that
    // spec.program is exactly this path.
    testing::put_stub_program((dir / "bin" / "claude").string());
    // The environment holds just PATH and KIV_ENDPOINT_ID; the first test expects the latter among
    // spec.removed, so the child does not inherit it.
    deps.env = platform::Environment({"PATH=" + (dir / "bin").string(), "KIV_ENDPOINT_ID=ep"});
    deps.probe = [this](const std::string&) {
      ++probes;
      return isolation::CliOffers{true, true};
    };
    deps.run = [this](const platform::SpawnSpec& spec) {
      runs.push_back(spec);
      return answer;
    };
  }

  int run(const std::string& mind, const std::string& event, std::vector<std::string_view> extra = {}) {
    // The mind file is written when text is given, or when no file exists yet. An empty mind with
    // an existing file keeps what is there, so each loop case in
    // FailedTurnsMapToTheirStatusesAndLines reuses the empty file from the first one.
    if (!mind.empty() || !std::filesystem::exists(mind_path)) platform::write_file_atomic(mind_path, mind);
    std::vector<std::string_view> words{"--id", "ep", "--session-id", "sid-1", "--psyche-context-file", mind_path};
    words.insert(words.end(), extra.begin(), extra.end());
    std::istringstream in(event);
    return run_psyche(words, {in, out, err}, deps);
  }
};

TEST_F(PsycheFront, AFirstTurnRunsClaudeWithTheMindAndPrintsItsOutput) {
  EXPECT_EQ(run("# mind\n", "<pulse/>"), 0);
  ASSERT_EQ(runs.size(), 1u);
  const auto& spec = runs[0];
  EXPECT_EQ(spec.program, (dir / "bin" / "claude").string());
  ASSERT_GE(spec.args.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(spec.args.begin(), spec.args.begin() + 3),
              ElementsAre("-p", "--session-id", "sid-1"));
  EXPECT_EQ(spec.args.back(), "--safe-mode");
  // The child's stdin is the mind text, a blank line, then the event: "# mind\n" + "\n" +
  // "<pulse/>".
  EXPECT_EQ(spec.stdin_text, "# mind\n\n<pulse/>");
  EXPECT_EQ(spec.cwd, (dir / "ep-psyche").string());
  EXPECT_THAT(spec.removed, Contains("KIV_ENDPOINT_ID"));
  EXPECT_EQ(spec.limit, deps.turn_limit);
  EXPECT_EQ(out.str(), "inner reply\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(PsycheFront, ABlankContinueEventIsAcknowledgedWithoutAnyProcess) {
  // An event of only whitespace is answered with an ack line before any probe or spawn happens, so
  // both counters stay at zero.
  EXPECT_EQ(run("", " \n"), 0);
  EXPECT_EQ(out.str(), "<psyche-ack/>\n");
  EXPECT_THAT(runs, IsEmpty());
  EXPECT_EQ(probes, 0);
}

TEST_F(PsycheFront, FailedTurnsMapToTheirStatusesAndLines) {
  struct Case {
    platform::SpawnResult answer;
    int status;
    std::string line_start;
  };
  using platform::Ended;
  // Only an exit with "No conversation found" on stderr gives 95 with a silent stderr. The same
  // text after a timeout is still status 1, reported as a kill by signal 9. A spend-limit text on
  // stdout gives 96. A start failure quotes the errno text, here for EACCES.
  const Case cases[] = {
      {{Ended::Exited, 1, "", "No conversation found with session ID: sid-1"}, 95, ""},
      {{Ended::Exited, 1, "You've hit your monthly spend limit", ""}, 96, "PSYCHE_TURN_REFUSED:ep: "},
      {{Ended::Exited, 3, "", "boom"}, 1, "PSYCHE_TURN_FAIL:ep: claude exited exit code: 3 —"},
      {{Ended::TimedOut, 9, "", "No conversation found"}, 1, "PSYCHE_TURN_FAIL:ep: claude exited signal: 9 (killed"},
      {{Ended::OutputCapped, 9, "xxxx", ""}, 1, "PSYCHE_TURN_FAIL:ep: claude exited signal: 9 (killed"},
      {{Ended::StartFailed, EACCES, "", ""}, 1, "PSYCHE_TURN_FAIL:ep: claude could not be started: Permission"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    // The streams are shared by every case in the loop and must be emptied, or each case would see
    // the previous one's text.
    out.str("");
    err.str("");
    EXPECT_EQ(run("", "<EVENT>hi</EVENT>"), c.status) << c.line_start;
    EXPECT_EQ(out.str(), "") << c.line_start;
    if (c.line_start.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_THAT(err.str(), StartsWith(c.line_start));
      // The only line feed is the last character, so the failure report is exactly one line.
      EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << "one line: " << err.str();
    }
  }
}

TEST_F(PsycheFront, BadInputEndsWithAClearLineAndNoTurn) {
  // An unknown argument fails with status 2, before any turn, and prints the usage after the
  // error.
  EXPECT_EQ(run("", "<pulse/>", {"--bogus", "x"}), 2);
  EXPECT_THAT(err.str(), StartsWith("claude-kiv psyche: unknown arg: --bogus\nusage: claude-kiv psyche --id"));
  err.str("");
  // run() would write the file again, so run_psyche is called directly here to face a mind file
  // that does not exist.
  std::filesystem::remove(mind_path);
  std::vector<std::string_view> words{"--id", "ep", "--session-id", "s", "--psyche-context-file", mind_path};
  std::istringstream in("<pulse/>");
  EXPECT_EQ(run_psyche(words, {in, out, err}, deps), 1);
  EXPECT_THAT(err.str(), StartsWith("PSYCHE_TURN_FAIL:ep: cannot read the mind file " + mind_path));
  err.str("");
  // PATH now names a folder that does not exist, so claude cannot be found and nothing is spawned.
  deps.env = platform::Environment({"PATH=" + (dir / "nothing").string()});
  EXPECT_EQ(run("# mind", "<pulse/>"), 1);
  EXPECT_THAT(err.str(), StartsWith("PSYCHE_TURN_FAIL:ep: claude not found on PATH"));
  EXPECT_THAT(runs, IsEmpty());
}

}  // namespace
}  // namespace ckiv::psyche
