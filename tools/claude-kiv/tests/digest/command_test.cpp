/*
 * Tests the digest and history subcommands. Argument parsing and the extraction report are tested
 * as functions, then the built binary runs inside an e2e::Sandbox home laid out like Claude Code's
 * config. A transcript is found by session id under a config dir's projects, which can come from
 * --in, --config-dir, CLAUDE_CONFIG_DIR or the home .claude folder. The exit status is 0 on
 * success, 1 for a missing or unusable transcript, and 2 for bad arguments.
 */
#include "digest/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "e2e/harness.h"
#include "platform/files.h"

namespace ckiv::digest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Turns a braced list into the string_view vector that parse_args takes.
std::vector<std::string_view> words(std::initializer_list<std::string_view> list) { return list; }

TEST(DigestArgs, ParsesFlagsInAnyOrder) {
  auto a = parse_args(words({"--session", "s", "--config-dir", "/u/.ccs/acct/.claude"}));
  // Args fields are session, in path and config dir, in that order.
  EXPECT_EQ(std::get<Args>(a.value()), (Args{"s", std::nullopt, "/u/.ccs/acct/.claude"}));
  auto b = parse_args(words({"--in", "/p/root", "--session", "sess-1"}));
  EXPECT_EQ(std::get<Args>(b.value()), (Args{"sess-1", "/p/root", std::nullopt}));
  EXPECT_EQ(parse_args(words({"--session", "S", "--bogus", "x"})), tl::unexpected<std::string>("unknown arg: --bogus"));
  // A repeated flag keeps its last value, and a value spelled -h is taken as a value, not a help
  // request.
  EXPECT_EQ(std::get<Args>(parse_args(words({"--session", "-h", "--session", "t"})).value()).session, "t");
  // A flag at the end with no value leaves its field unset rather than failing.
  EXPECT_EQ(std::get<Args>(parse_args(words({"--session", "s", "--in"})).value()).in_path, std::nullopt);
  // --help seen before an unknown arg returns HelpAsked.
  EXPECT_TRUE(std::holds_alternative<HelpAsked>(parse_args(words({"--help", "--bogus"})).value()));
  // No words give a default Args; the missing session is reported only when the command runs.
  EXPECT_EQ(std::get<Args>(parse_args(words({})).value()), Args{});
}

TEST(DigestReport, SaysWhatWasSeen) {
  // The counts are entries, typed user turns and input records. There is no report when records
  // were found or the file is empty.
  EXPECT_FALSE(extraction_report({1, 1, 1}, "/p/s.jsonl"));
  EXPECT_FALSE(extraction_report({0, 0, 0}, "/p/s.jsonl"));
  // Typed turns with zero records is an extraction fault, while entries with no typed turn only
  // mark a quiet session.
  const auto fault = extraction_report({2, 2, 0}, "/p/s.jsonl");
  ASSERT_TRUE(fault);
  EXPECT_THAT(*fault, HasSubstr("2 entries in /p/s.jsonl include 2 typed user turn(s)"));
  EXPECT_THAT(*fault, HasSubstr("ZERO input records"));
  EXPECT_THAT(*fault, HasSubstr("extraction fault, not an idle session"));
  const auto quiet = extraction_report({1, 0, 0}, "/p/s.jsonl");
  ASSERT_TRUE(quiet);
  EXPECT_THAT(*quiet, HasSubstr("1 entries in /p/s.jsonl but no typed user turn"));
  EXPECT_THAT(*quiet, Not(HasSubstr("extraction fault")));
}

// One typed user turn, which the digest prints as an input record carrying its text and timestamp.
const std::string TYPED = R"({"type":"user","timestamp":"t","message":{"role":"user","content":"hello"}})"
                          "\n";
// A user entry whose content is a local-command caveat counts as a typed turn but gives no input
// record.
const std::string CAVEAT =
    R"({"type":"user","message":{"role":"user","content":"<local-command-caveat>c</local-command-caveat>"}})"
    "\n";

// The real binary over a throwaway home with Claude Code's layout.
class DigestRun : public ::testing::Test {
 protected:
  // Writes text at a path under the sandbox home and returns its absolute path.
  std::string put(const std::string& rel, const std::string& text) {
    box.write_home(rel, text);
    return box.home() + "/" + rel;
  }
  e2e::Sandbox box;
};

TEST_F(DigestRun, FindsTheSessionUnderEachConfigDir) {
  put(".claude/projects/-tmp-work/s1.jsonl", TYPED);
  auto run = box.run({"digest", "--session", "s1"}, "");
  EXPECT_EQ(run.status, 0);
  // Output is one JSON line per input record.
  EXPECT_EQ(run.out, R"({"role":"input","text":"hello","ts":"t"})"
                     "\n");
  EXPECT_EQ(run.err, "");

  put("ccs/acct/.claude/projects/-tmp-work/s2.jsonl", TYPED);
  box.set_env("CLAUDE_CONFIG_DIR", box.home() + "/ccs/acct/.claude");
  EXPECT_EQ(box.run({"digest", "--session", "s2"}, "").status, 0);
  box.unset_env("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(box.run({"digest", "--session", "s2", "--config-dir", box.home() + "/ccs/acct/.claude"}, "").status, 0);
  EXPECT_EQ(box.run({"digest", "--session", "s2", "--in", box.home() + "/ccs/acct/.claude/projects"}, "").status, 0);
  // With neither the variable nor a flag set, s2 is not found.
  auto miss = box.run({"digest", "--session", "s2"}, "");
  EXPECT_EQ(miss.status, 1);
  EXPECT_EQ(miss.out, "");
  EXPECT_THAT(miss.err, HasSubstr("no transcript for session s2"));
}

TEST_F(DigestRun, ReportsAndUsage) {
  const auto path = put("t/caveats.jsonl", CAVEAT + CAVEAT);
  auto run = box.run({"digest", "--session", "x", "--in", path}, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("2 entries in " + path + " include 2 typed user turn(s)"));
  // The report is a single stderr line, and stdout stays empty.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);

  auto help = box.run({"digest", "-h"}, "");
  EXPECT_EQ(help.status, 0);
  // Help prints USAGE and a newline to stdout with status 0.
  EXPECT_EQ(help.out, std::string(USAGE) + "\n");
  auto bad = box.run({"digest", "--session", "S", "--bogus", "x"}, "");
  // An unknown arg gives status 2 and a message prefixed with the subcommand name.
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("claude-kiv digest: unknown arg: --bogus"));
  EXPECT_THAT(box.run({"digest"}, "").err, HasSubstr("missing --session"));
}

TEST_F(DigestRun, SessionIdsNeverLeaveTheProjectsRoot) {
  // secret.jsonl sits above the projects root and inner.jsonl inside a project folder. Ids with ..
  // or a slash, and "." and "..", must find neither of them.
  put("secret.jsonl", TYPED);
  put(".claude/projects/p/inner.jsonl", TYPED);
  for (const std::string id : {"../../secret", "../secret", "p/inner", "..", "."}) {
    auto run = box.run({"digest", "--session", id}, "");
    EXPECT_EQ(run.status, 1) << id;
    EXPECT_EQ(run.out, "") << id;
    auto history = box.run({"history", "--session", id}, "");
    EXPECT_EQ(history.status, 1) << id;
    EXPECT_EQ(history.out, "") << id;
  }
}

// Neither a FIFO nor a directory may hang or be read as a transcript.
TEST_F(DigestRun, RefusesFifosAndDirectoriesWithoutHanging) {
  std::filesystem::create_directories(box.home() + "/.claude/projects/p");
  ASSERT_EQ(::mkfifo((box.home() + "/fifo.jsonl").c_str(), 0600), 0);
  // The 10-second limit makes an open that blocks on the FIFO fail the test instead of hanging it.
  auto fifo = box.run({"digest", "--session", "x", "--in", box.home() + "/fifo.jsonl"}, "", std::chrono::seconds(10));
  EXPECT_EQ(fifo.status, 1);
  EXPECT_THAT(fifo.err, HasSubstr("FIFO"));
  // A FIFO where the transcript should be is not a transcript.
  ASSERT_EQ(::mkfifo((box.home() + "/.claude/projects/p/f.jsonl").c_str(), 0600), 0);
  // history finds f.jsonl in project p by its session id and must refuse it because it is a FIFO.
  auto located = box.run({"history", "--session", "f"}, "", std::chrono::seconds(10));
  EXPECT_EQ(located.status, 1);
  // An --in that names a directory fails.
  auto dir = box.run({"digest", "--session", "p", "--in", box.home() + "/.claude/projects/p"}, "");
  EXPECT_EQ(dir.status, 1);
}

TEST_F(DigestRun, HistoryCopiesTheTranscriptByteForByte) {
  using namespace std::string_literals;
  // The bytes hold CRLF, invalid UTF-8, non-JSON text and embedded NULs. The s suffix keeps the
  // first NUL in the string, and one more is appended.
  std::string bytes = "{\"type\":\"user\"}\r\n{\"type\":\"assistant\"}\n\xFF\xFEnot json\0tail"s;
  bytes.push_back('\0');
  put("cfg/projects/C--some-cwd-slug/sess-1.jsonl", bytes);
  auto run = box.run({"history", "--config-dir", box.home() + "/cfg", "--session", "sess-1"}, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, bytes);
  // A leading ~ in --config-dir expands to the sandbox home.
  auto tilde = box.run({"history", "--session", "sess-1", "--config-dir", "~/cfg"}, "");
  EXPECT_EQ(tilde.out, bytes);
  auto missing = box.run({"history", "--config-dir", box.home() + "/cfg", "--session", "sess-missing"}, "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("claude-kiv history: no transcript found for session sess-missing"));
  // A placeholder config dir falls back to CLAUDE_CONFIG_DIR.
  box.set_env("CLAUDE_CONFIG_DIR", box.home() + "/cfg");
  // The literal "{CLAUDE_CONFIG_DIR}" is treated as if no config dir were given.
  EXPECT_EQ(box.run({"history", "--session", "sess-1", "--config-dir", "{CLAUDE_CONFIG_DIR}"}, "").out, bytes);
  // history without --session is a usage error with status 2.
  EXPECT_EQ(box.run({"history", "--in", "x"}, "").status, 2);
}

}  // namespace
}  // namespace ckiv::digest
