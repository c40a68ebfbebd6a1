/*
 * Checks the pure planning of a psyche turn: whether the mind text marks a first turn, how mind
 * and event join into a prompt, and the claude arguments for first and resumed turns. It also
 * checks when a blank event only acknowledges, and the spawn spec and working folder. The last two
 * tests read mind files from a temporary folder. They check that read errors come back as values
 * and that only regular files within MAX_MIND_BYTES are read.
 */
#include "psyche/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace ckiv::psyche {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Joins words with single spaces, so a flag and its value can be matched as one substring.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

TEST(PsychePlan, FirstTurnDiscriminatorIsTheMindsContentAlone) {
  // Any non-whitespace content marks a first turn. The multibyte whitespace in the fourth blank
  // case is trimmed like ASCII whitespace, while the same bytes before y still leave content.
  for (std::string_view mind : {"# a mind", "<fresh-psyche/>", "  x  ", "\xE3\x80\x80y"}) {
    EXPECT_TRUE(is_first_turn(mind)) << mind;
  }
  for (std::string_view mind : {"", "   \n", " \n\t", "\xE3\x80\x80\r\n"}) EXPECT_FALSE(is_first_turn(mind)) << mind;
}

TEST(PsychePlan, PromptKeepsMindAndEventApart) {
  // Trailing whitespace of the mind is cut and one blank line is put before the event, which is
  // kept as given. A blank mind yields the event alone.
  EXPECT_EQ(turn_prompt("# mind", "<pulse/>"), "# mind\n\n<pulse/>");
  EXPECT_EQ(turn_prompt("# mind\n\n \n", "  <pulse/>\n"), "# mind\n\n  <pulse/>\n");
  EXPECT_EQ(turn_prompt("  \n", R"(<EVENT type="msg">hi</EVENT>)"), R"(<EVENT type="msg">hi</EVENT>)");
}

TEST(PsychePlan, ArgumentsOfFirstAndContinueTurns) {
  // The first form opens the session by id and adds --safe-mode. The resumed form resumes by id,
  // drops --safe-mode and passes settings that disable hooks.
  auto first = turn_argv("S-1", true, true);
  EXPECT_THAT(first, ElementsAre("-p", "--session-id", "S-1", "--model", "sonnet", "--fallback-model", "opus",
                                 "--effort", "medium", "--dangerously-skip-permissions", "--disable-slash-commands",
                                 "--tools", "Read,Edit,Write", "--safe-mode"));
  auto resumed = turn_argv("S-1", false, false);
  EXPECT_EQ(resumed[0], "-p");
  EXPECT_EQ(resumed[1], "--resume");
  EXPECT_EQ(resumed[2], "S-1");
  EXPECT_THAT(resumed, Not(Contains("--session-id")));
  EXPECT_THAT(first, Not(Contains("--resume")));
  EXPECT_THAT(joined(resumed), HasSubstr(R"(--tools Read,Edit,Write --settings {"disableAllHooks":true})"));
  EXPECT_THAT(resumed, Not(Contains("--safe-mode")));
}

TEST(PsychePlan, PlansAckOnlyForABlankContinueEvent) {
  // A blank event yields Ack whether the mind is empty or blank. A mind with content and an empty
  // event is a first Turn whose prompt ends in the blank-line separator.
  for (std::string_view event : {"", " \n\t", "\r\n  "}) {
    EXPECT_EQ(plan("S", "", event, true), Plan(Ack{})) << event;
    EXPECT_EQ(plan("S", " \n", event, true), Plan(Ack{})) << event;
  }
  auto first = plan("S", "# mind", "", true);
  ASSERT_TRUE(std::holds_alternative<Turn>(first));
  EXPECT_TRUE(std::get<Turn>(first).is_first);
  EXPECT_EQ(std::get<Turn>(first).prompt, "# mind\n\n");
}

TEST(PsychePlan, PlansAreDeterministicAndNeverCarryPromptOrCoreWords) {
  // Equal inputs give equal plans. The prompt travels outside the argument list, so no argument
  // holds mind or event words.
  const std::pair<std::string_view, std::string_view> inputs[] = {{"# mind", "<pulse/>"}, {"", "<EVENT/>"}};
  for (auto [mind, event] : inputs) {
    auto a = plan("S", mind, event, true);
    EXPECT_EQ(a, plan("S", mind, event, true));
    ASSERT_TRUE(std::holds_alternative<Turn>(a));
    for (const auto& arg : std::get<Turn>(a).cmd) {
      EXPECT_THAT(arg, Not(HasSubstr("kiv")));
      EXPECT_THAT(arg, Not(HasSubstr("ready")));
      EXPECT_THAT(arg, Not(HasSubstr("pulse")));
      EXPECT_THAT(arg, Not(HasSubstr("EVENT")));
    }
  }
}

// ACK has content, so read as a mind it counts as a first turn.
TEST(PsychePlan, AckIsNotBlank) { EXPECT_TRUE(is_first_turn(ACK)); }

TEST(PsychePlan, WorkingDirectoryIsTheMindFilesFolder) {
  // The working folder is the parent of the mind file's path. A bare file name has no parent and
  // gives none.
  EXPECT_EQ(psyche_cwd("/root/rukery/e/nested/e-psyche/psyche-context"), "/root/rukery/e/nested/e-psyche");
  EXPECT_EQ(psyche_cwd("/p/psyche-context.txt"), "/p");
  EXPECT_EQ(psyche_cwd("psyche-context.txt"), std::nullopt);
}

TEST(PsychePlan, TurnCommandGuardsTheHookAndDropsIdentity) {
  auto dir = std::filesystem::temp_directory_path().string();
  // The spec runs claude with the given arguments, sets the turn marker and removes three identity
  // variables. It always carries stdin text, and it keeps the cwd only when that folder exists.
  auto spec = turn_command({"-p"}, dir);
  EXPECT_EQ(spec.program, "claude");
  EXPECT_THAT(spec.args, ElementsAre("-p"));
  EXPECT_THAT(spec.set, ElementsAre(std::pair<std::string, std::string>{"KIV_PSYCHE_TURN", "1"}));
  EXPECT_THAT(spec.removed, ElementsAre("KIV_ENDPOINT_ID", "RUK_SESSION_ID", "KIV_AGENT_ID"));
  EXPECT_TRUE(spec.stdin_text.has_value());
  EXPECT_EQ(spec.cwd, dir);
  EXPECT_EQ(turn_command({}, dir + "/no-such-folder-xyz").cwd, std::nullopt);
  EXPECT_EQ(turn_command({}, std::nullopt).cwd, std::nullopt);
}

TEST(PsychePlan, MindFileReadErrorsAreValues) {
  const testing::TempDir tmp("ckiv-mind");
  const std::filesystem::path dir = tmp.path();
  auto good = (dir / "mind").string();
  ASSERT_TRUE(platform::write_file_atomic(good, "# durable mind\nrole: scout\n"));
  EXPECT_EQ(read_mind_file(good).value(), "# durable mind\nrole: scout\n");
  auto bad = (dir / "bad").string();
  ASSERT_TRUE(platform::write_file_atomic(bad, "mind \xff\xfe"));
  // A missing path, a folder and invalid UTF-8 each come back as an error naming the path.
  for (const auto& path : {(dir / "missing").string(), dir.string(), bad}) {
    auto read = read_mind_file(path);
    ASSERT_FALSE(read) << path;
    EXPECT_THAT(read.error().what, HasSubstr(path));
  }
  EXPECT_THAT(read_mind_file(bad).error().what, HasSubstr("UTF-8"));
}

TEST(PsychePlan, OnlyARegularMindFileWithinTheBoundIsRead) {
  const testing::TempDir tmp("ckiv-mind-bound");
  const std::filesystem::path dir = tmp.path();
  auto fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto big = (dir / "big").string();
  ASSERT_TRUE(platform::write_file_atomic(big, std::string(MAX_MIND_BYTES + 1, 'm')));
  auto at_bound = (dir / "at-bound").string();
  ASSERT_TRUE(platform::write_file_atomic(at_bound, std::string(MAX_MIND_BYTES, 'm')));
  struct Case {
    std::string path;
    const char* why;  // empty: read
  };
  // A FIFO and a character device are refused by type. A file one byte over the bound is refused,
  // while one exactly at the bound is read in full.
  const Case cases[] = {
      {fifo, "not a regular file"},  // no writer: reading it would block for ever
      {"/dev/zero", "not a regular file"},
      {big, "larger than 8388608 bytes"},
      {at_bound, ""},
  };
  for (const auto& c : cases) {
    auto read = read_mind_file(c.path);
    if (*c.why == '\0') {
      ASSERT_TRUE(read) << c.path;
      EXPECT_EQ(read->size(), MAX_MIND_BYTES);
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_THAT(read.error().what, HasSubstr(c.why)) << c.path;
    }
  }
}

}  // namespace
}  // namespace ckiv::psyche
