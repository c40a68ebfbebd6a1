// The digest document the watch builds from a transcript, and what the watch reads of it.
#include "watch/document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interrupt_watch/watch.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "watch/transcript_lines.h"

namespace ckiv::watch {
namespace {

using nlohmann::json;
using namespace testing;

// Renders a transcript to a document and keeps only its "turns" array. max_turns defaults to
// WINDOW_TURNS.
json turns_of(const std::string& transcript, std::size_t max_turns = WINDOW_TURNS) {
  return json::parse(document_from_text(transcript, max_turns))["turns"];
}

// Each user input opens a turn. Adjacent tool calls merge into one ToolSprint until agent text
// breaks the run. A turn with nothing after its input has empty entries. json equality compares
// objects by key, so key order in the expected text does not matter.
TEST(WatchDocument, InputOpensATurnAgentTextIsAnEntryAndAToolRunIsOneSprint) {
  const auto turns = turns_of(user("first") + agent("on it") + tool("Read", "/a") + tool("Edit", "/b") + agent("done") +
                              tool("Bash", "/c") + user("second"));
  EXPECT_EQ(turns, json::parse(R"([
    {"input":"first","entries":[
      {"Agent":{"text":"on it"}},
      {"ToolSprint":{"tools":[{"arg":"/a","name":"Read"},{"arg":"/b","name":"Edit"}]}},
      {"Agent":{"text":"done"}},
      {"ToolSprint":{"tools":[{"arg":"/c","name":"Bash"}]}}]},
    {"input":"second","entries":[]}])"));
}

// With a limit of two, the input-less leading turn and turn "1" are dropped, leaving "2" and "3".
// Agent text before any input opens a turn with an empty input. An empty transcript gives an empty
// array.
TEST(WatchDocument, KeepsTheNewestTurnsAndOpensATurnForRecordsBeforeAnyInput) {
  const auto turns = turns_of(agent("tail of an older turn") + user("1") + user("2") + user("3"), 2);
  EXPECT_EQ(turns, json::parse(R"([{"input":"2","entries":[]},{"input":"3","entries":[]}])"));
  EXPECT_EQ(turns_of(agent("only")), json::parse(R"([{"input":"","entries":[{"Agent":{"text":"only"}}]}])"));
  EXPECT_EQ(turns_of(""), json::array());
}

TEST(WatchDocument, TheWatchReadsStuckAndActiveWindowsFromIt) {
  struct Case {
    const char* what;
    std::string transcript;
    bool interrupt, limit, active;
  };
  // A later input closes an open interrupt. Activity needs output after the latest input, and a
  // parked EVENT message counts as an input. Only the banner record sets the limit flag; the same
  // words in the agent's reply do not.
  const std::vector<Case> cases = {
      {"interrupted", user("go") + agent("working") + interrupted(), true, false, false},
      {"active after the interrupt", user("go") + interrupted() + user("again") + tool("Read", "/a"), false, false,
       true},
      {"a prompt after the interrupt, no output yet", user("go") + interrupted() + user("again"), false, false, false},
      {"parked message after the interrupt", interrupted() + user("<EVENT from=\"a\">hi</EVENT>"), false, false, false},
      {"banner", user("go") + agent("working") + banner(), false, true, false},
      {"the banner's words in the agent's reply, then a prompt",
       user("go") + agent("You've hit your session limit \xc2\xb7 resets 7:50pm") + user("next"), false, false, false},
      {"plain work", user("go") + agent("done"), false, false, true},
  };
  for (const auto& c : cases) {
    const auto view = interrupt_watch::parse_digest_view(document_from_text(c.transcript));
    ASSERT_TRUE(view) << c.what;
    EXPECT_EQ(view->open_interrupt, c.interrupt) << c.what;
    EXPECT_EQ(view->window_has_session_limit, c.limit) << c.what;
    EXPECT_EQ(view->agent_active, c.active) << c.what;
  }
  // 4:20am is 4 × 60 + 20 = 260 minutes past midnight.
  EXPECT_EQ(interrupt_watch::parse_digest_view(document_from_text(user("go") + banner("4:20am")))->reset_minutes, 260u);
}

class WatchDocumentFile : public ::testing::Test {
 protected:
  ckiv::testing::TempDir temp_{"watch-doc"};
  // Members are built in declaration order, so dir_ binds to temp_'s path only after temp_ exists.
  const std::string& dir_ = temp_.path();
};

TEST_F(WatchDocumentFile, ReadsOnlyTheTailFromALineStart) {
  const std::string path = dir_ + "/s.jsonl";
  // An old interrupt far back, then a torn-looking long line across the tail's start, then fresh work.
  const std::string old = interrupted() + agent(std::string(5000, 'x'));
  ASSERT_TRUE(platform::write_file_atomic(path, old + user("new") + agent("fresh")));
  // A 200-byte tail starts inside the 5000-x line. The reader moves on to the next line start, so
  // neither the cut line nor the old interrupt shows up.
  auto tail = document_from_file(path, 200);
  ASSERT_TRUE(tail);
  EXPECT_EQ(json::parse(*tail)["turns"], json::parse(R"([{"input":"new","entries":[{"Agent":{"text":"fresh"}}]}])"));
  auto whole = document_from_file(path, 1 << 20);
  // Read in full, the file yields the input-less turn holding the interrupt and the long agent
  // line, followed by turn "new".
  EXPECT_EQ(json::parse(whole.value())["turns"].size(), 2u);
}

// Opening a FIFO for reading would block until a writer appears. The FIFO and the directory are
// both refused as "not a regular file", and the absent path is refused as "missing".
TEST_F(WatchDocumentFile, AMissingFileOrAFifoIsRefusedWithoutBlocking) {
  const std::string fifo = dir_ + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, why] : std::vector<std::pair<std::string, std::string>>{
           {dir_ + "/none.jsonl", "missing"}, {fifo, "not a regular file"}, {dir_, "not a regular file"}}) {
    auto got = document_from_file(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().why, why) << path;
  }
}

}  // namespace
}  // namespace ckiv::watch
