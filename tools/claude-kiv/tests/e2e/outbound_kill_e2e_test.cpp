// Stop hooks of the built claude-kiv killed (SIGKILL) around a send, run on
// a state root that cannot be written, and run first on a huge transcript:
// no section is lost, none goes twice but the one in flight at the kill.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "support/test_host.h"

namespace ckiv::e2e {
namespace {

using testing::assistant_line;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* IDLE = "api --adapter claude-kiv state idle ep --session-id s1";
constexpr const char* SEND_A = "send --from ep peer-a";
constexpr const char* SEND_B = "send --from ep peer-b";
constexpr const char* KILL_BEFORE = "rm -f \"$reply/before\"; kill -KILL \"$PPID\"; exit 1";
constexpr const char* KILL_AFTER = "rm -f \"$reply/after\"; kill -KILL \"$PPID\"";

TEST(OutboundKillE2E, AStopKilledAroundASendLosesNoSection) {
  struct Case {
    const char* killed_in;  // the send whose kiv kills the hook
    bool after_answer;      // after kiv answered (the body went), else before
    std::size_t a_delivered;
    std::size_t b_delivered;
  };
  const std::vector<Case> cases = {
      {SEND_A, false, 1, 1},
      {SEND_A, true, 2, 1},  // in flight at the kill: sent again
      {SEND_B, false, 1, 1},
      {SEND_B, true, 1, 2},
  };
  for (const auto& c : cases) {
    Session s;
    s.at_start();
    const std::string text = assistant_line("@<peer-a,peer-b the whole body@>");
    s.write_transcript(text);
    s.box.reply(c.killed_in, "", "SENT\n")
        .around_last_reply(c.after_answer ? "" : KILL_BEFORE, c.after_answer ? KILL_AFTER : "");
    s.box.reply("send --from ep", "", "SENT\n");
    const auto killed = s.stop();
    EXPECT_EQ(killed.status, -SIGKILL) << c.killed_in << c.after_answer;

    const auto next = s.stop();
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.call_lines().back(), IDLE);
    const std::size_t refused = c.after_answer ? 0 : 1;  // the kiv killed before it answered
    EXPECT_EQ(s.count(SEND_A) - (c.killed_in == std::string(SEND_A) ? refused : 0), c.a_delivered)
        << c.killed_in << c.after_answer;
    EXPECT_EQ(s.count(SEND_B) - (c.killed_in == std::string(SEND_B) ? refused : 0), c.b_delivered)
        << c.killed_in << c.after_answer;
    for (const auto& call : s.box.kiv_calls()) {
      if (call.args.starts_with("send")) {
        EXPECT_EQ(call.stdin_text, "the whole body");
      }
    }
    EXPECT_EQ(s.cursor(), std::to_string(text.size()));
    EXPECT_THAT(s.stop().call_lines(), ElementsAre(IDLE)) << "sent once the outbox was done";
  }
}

TEST(OutboundKillE2E, AStateRootThatCannotBeWrittenSendsNothingTwice) {
  // The outbox cannot be written (a file stands where its folder goes): nothing
  // is sent, and one line says why.
  {
    Session s;
    s.at_start();
    s.write_transcript(assistant_line("@<peer-a hello@>"));
    s.box.write_home(".kiv-claude/state/outbox", "in the way");
    s.box.reply("send --from ep", "", "SENT\n");
    for (int run = 0; run < 3; ++run) {
      const auto stop = s.stop();
      EXPECT_THAT(stop.call_lines(), ElementsAre(IDLE));
      EXPECT_THAT(stop.err_lines(), Contains(HasSubstr("nothing is sent this time")));
    }
    std::filesystem::remove(s.box.home() + "/.kiv-claude/state/outbox");
    EXPECT_THAT(s.stop().call_lines(), ElementsAre(SEND_A, IDLE));
    EXPECT_THAT(s.stop().call_lines(), ElementsAre(IDLE));
  }
  // The cursor cannot be written (a folder stands at its path): the section goes
  // once, and later tool calls and stops do not send it again.
  {
    Session s;
    s.write_transcript(assistant_line("@<peer-a hello@>"));
    std::filesystem::create_directories(s.box.home() + "/.kiv-claude/state/digest/ep.pos");
    s.box.reply("send --from ep", "", "SENT\n");
    for (int run = 0; run < 3; ++run) s.stop();
    for (int run = 0; run < 3; ++run) {
      s.box.run_hook(
          "PreToolUse",
          nlohmann::json{{"session_id", "s1"}, {"transcript_path", s.transcript}, {"tool_name", "Bash"}}.dump());
    }
    EXPECT_EQ(s.count(SEND_A), 1u);
  }
}

TEST(OutboundKillE2E, AFirstScanReadsOnlyTheTranscriptsEnd) {
  // A sparse 64 GiB history: a scan that read it whole would never get to the send.
  Session s;
  const int fd = ::open(s.transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string tail = "\n" + assistant_line("@<peer-b not this one@>") + assistant_line("@<peer-a the newest@>");
  const off_t history = off_t{64} << 30;
  const bool built = ::ftruncate(fd, history) == 0 &&
                     ::pwrite(fd, tail.data(), tail.size(), history) == static_cast<ssize_t>(tail.size());
  ::close(fd);
  if (!built) GTEST_SKIP() << "no sparse file of that size here";
  s.box.reply("send --from ep", "", "SENT\n");
  const auto stop = s.stop();
  EXPECT_EQ(stop.status, 0);
  EXPECT_THAT(stop.call_lines(), ElementsAre(SEND_A, IDLE));
  EXPECT_EQ(s.box.kiv_calls().front().stdin_text, "the newest");
  EXPECT_EQ(s.cursor(), std::to_string(history + static_cast<off_t>(tail.size())));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
constexpr bool SANITIZED = __has_feature(address_sanitizer);
#else
constexpr bool SANITIZED = false;
#endif

// 72 MB of bodies after the cursor, more than an outbox reads back: they go
// in batches, each committed before the next is planned, so a kill after the
// third answered send sends that one again and no other.
TEST(OutboundKillE2E, AHugeTurnGoesInBatchesAndAKillSendsOnlyTheSendInFlightAgain) {
  Session s;
  s.at_start();
  std::string text;
  const auto peer = [](int i) { return "peer-" + std::to_string(i); };
  for (int i = 0; i < 24; ++i) {
    text += assistant_line("@<" + peer(i) + " " + std::string(3'000'000, static_cast<char>('a' + i)) + "@>");
  }
  s.write_transcript(text);
  s.box.reply("send --from ep " + peer(2), "", "SENT\n").around_last_reply("", KILL_AFTER);
  s.box.reply("send --from ep", "", "SENT\n");
  EXPECT_EQ(s.stop().status, -SIGKILL);
  // The session's next Stops finish the turn (a slow build may spend a hook's time for core commands first).
  int runs = 0;
  for (; runs < 6 && s.cursor() != std::to_string(text.size()); ++runs) {
    const auto next = s.stop();
    EXPECT_EQ(next.status, 0);
    EXPECT_THAT(next.err, Not(HasSubstr("cannot be read")));
  }
  std::size_t extra = 0;
  for (int i = 0; i < 24; ++i) {
    const std::size_t sent = s.count("send --from ep " + peer(i));
    EXPECT_GE(sent, 1u) << peer(i);
    if (runs == 1) {
      EXPECT_EQ(sent, i == 2 ? 2u : 1u) << peer(i);
    }
    extra += sent > 1 ? sent - 1 : 0;
  }
  EXPECT_LE(extra, static_cast<std::size_t>(runs)) << "a hook's time ran out in a send: at most that send again";
  EXPECT_EQ(s.cursor(), std::to_string(text.size()));
  rusage children{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  if (!SANITIZED) {
    EXPECT_LT(children.ru_maxrss, 160 * 1024) << "KiB at the peak of a Stop: memory follows a batch";
  }
}

}  // namespace
}  // namespace ckiv::e2e
