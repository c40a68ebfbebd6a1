// The watch command line, and the watcher thread beside translate.
#include "watch/run.h"

#include <atomic>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/state_paths.h"
#include "translate/watcher.h"
#include "watch/beside.h"

namespace ckiv::watch {
namespace {

using ::testing::HasSubstr;

// Wraps the words in RunArgs and parses them as watch flags.
tl::expected<WatchArgs, std::string> parse(std::vector<std::string_view> words) {
  return parse_watch_args(cli::RunArgs(words));
}

TEST(WatchArgs, FlagsInAnyOrder) {
  // "+05:30" becomes 5 × 3600 + 30 × 60 = 19800 seconds, and --now takes plain epoch seconds.
  const auto got = parse({"--interval", "5", "--once", "--utc-offset", "+05:30", "--id", "ep-1", "--now", "17"});
  ASSERT_TRUE(got);
  const auto& args = *got;
  EXPECT_EQ(args.id, "ep-1");
  EXPECT_TRUE(args.once);
  EXPECT_EQ(args.interval, std::chrono::seconds(5));
  EXPECT_EQ(args.utc_offset, 19800);
  EXPECT_EQ(args.now, 17);
  // Leaving out --interval gives DEFAULT_INTERVAL.
  EXPECT_EQ(parse({"--id", "x"}).value().interval, DEFAULT_INTERVAL);
}

TEST(WatchArgs, ErrorsNameTheWord) {
  // Each error names the word at fault. --interval accepts 1 to 86400 and must have no unit
  // suffix. --utc-offset needs a sign and four digits. --now refuses negative values.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{}, "missing --id"},
      {{"--once"}, "missing --id"},
      {{"--id"}, "--id expects a value"},
      {{"--id", "x", "--bogus"}, "unknown arg: --bogus"},
      {{"--id", "x", "--interval", "0"}, "--interval expects whole seconds from 1 to 86400, not 0"},
      {{"--id", "x", "--interval", "5s"}, "--interval expects whole seconds"},
      // Read as no offset, a session limit would heal at once: refused instead.
      {{"--id", "x", "--utc-offset", "0700"}, "--utc-offset expects a sign and four digits"},
      {{"--id", "x", "--utc-offset", "+7"}, "--utc-offset expects a sign and four digits"},
      {{"--id", "x", "--now", "-5"}, "--now expects epoch seconds"},
  };
  for (const auto& [words, error] : cases) {
    const auto got = parse(words);
    ASSERT_FALSE(got) << error;
    EXPECT_THAT(got.error(), HasSubstr(error));
  }
}

TEST(WatchArgs, TheFrontAnswersTwoForBadArgumentsAndZeroForHelp) {
  std::istringstream in;
  std::ostringstream out, err;
  std::vector<std::string_view> bad{"--id", "x", "--utc-offset", "7"};
  // A parse error returns 2 and writes both the error and the usage text to err.
  EXPECT_EQ(run_watch(cli::RunArgs(bad), {in, out, err}), 2);
  EXPECT_THAT(err.str(), HasSubstr("claude-kiv watch: --utc-offset expects"));
  EXPECT_THAT(err.str(), HasSubstr("usage: claude-kiv watch --id <endpoint>"));
  // The explicit length keeps the NUL inside the id. err is not cleared, so later checks search
  // the accumulated text.
  std::vector<std::string_view> nul_id{"--id", std::string_view("a\0b", 3)};
  EXPECT_EQ(run_watch(cli::RunArgs(nul_id), {in, out, err}), 2);
  EXPECT_THAT(err.str(), HasSubstr("holds a control character"));
  std::vector<std::string_view> help{"--help"};
  EXPECT_EQ(run_watch(cli::RunArgs(help), {in, out, err}), 0);
  EXPECT_THAT(out.str(), HasSubstr("usage: claude-kiv watch"));
}

// A world whose pulls are counted and judge nothing.
WatchWorld counting(std::atomic<int>& pulls) {
  // Counts each read of ep's carrier and answers that none exists, so every pull is skipped and
  // the count equals the number of pulls. log discards its lines.
  WatchWorld w;
  w.read_state = [&pulls](const std::string& rel) -> std::optional<std::string> {
    if (rel == core::sid_state_rel("ep")) ++pulls;
    return std::nullopt;
  };
  w.log = [](const std::string&) {};
  return w;
}

// The watcher pulls once as soon as it starts. Leaving the scope must stop it without waiting out
// its one-hour interval; the test allows up to a minute.
TEST(WatchBeside, PullsAtOnceAndStopsWithoutWaitingOutItsInterval) {
  std::atomic<int> pulls = 0;
  const auto started = std::chrono::steady_clock::now();
  { Beside beside(counting(pulls), "ep", std::chrono::hours(1)); }
  EXPECT_EQ(pulls.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

TEST(WatchBeside, TranslateFollowsTheEndpointItSpeaksFor) {
  std::atomic<int> pulls = 0;
  std::vector<std::string> started;
  // The factory records each id it starts a watcher for.
  translate::WatcherSlot slot([&](const std::string& id) {
    started.push_back(id);
    return std::make_unique<Beside>(counting(pulls), id, std::chrono::hours(1));
  });
  // No endpoint starts nothing, a repeated id keeps the watcher already running, and a new id
  // starts another. Only "ep" and "ep-2" are therefore recorded.
  slot.follow(std::nullopt);
  slot.follow("ep");
  slot.follow("ep");
  slot.follow("ep-2");
  slot.stop();
  EXPECT_EQ(started, (std::vector<std::string>{"ep", "ep-2"}));
  translate::WatcherSlot none(nullptr);
  none.follow("ep");  // no watcher wanted: nothing starts
}

}  // namespace
}  // namespace ckiv::watch
