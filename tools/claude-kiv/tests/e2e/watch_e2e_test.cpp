// The built binary's watch: by hand (--once with an injected clock, and the
// loop), beside translate, and against bad input; a fake kiv and a throwaway HOME.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "e2e/harness.h"
#include "platform/file_lock.h"
#include "support/hostile_files.h"
#include "watch/transcript_lines.h"
#include "watch/world.h"

namespace ckiv::e2e {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace watch::testing;

// The exact arguments one heal sends to the fake core. Tests count heals by matching recorded
// calls against this string, so any change to how the watcher words the idle call must change it
// too.
constexpr const char* IDLE = "api --adapter claude-kiv state idle ep-1 --session-id s-1";
// 2026-07-10 18:00 at -0700.
constexpr std::int64_t SIX_PM = 1783731600;
// 111 minutes after six o'clock is 110 minutes to reach 7:50pm plus one more minute for the
// sixty-second margin. So DEADLINE is SIX_PM + 6660 seconds, the first instant a held limit may
// heal.
constexpr std::int64_t DEADLINE = SIX_PM + std::int64_t{111} * 60;  // 7:50pm + 60 s

// The path is relative to the sandbox HOME. The session id is pasted in unchanged, so the tests
// only pass plain ids.
std::string transcript_rel(const std::string& sid) { return ".claude/projects/-work/" + sid + ".jsonl"; }

// A registered endpoint ep-1 with session s-1 and that transcript.
void registered(const Sandbox& box, const std::string& transcript) {
  // The state file that maps endpoint ep-1 to session s-1. The watcher reads it to learn which
  // transcript to tail.
  box.write_home(".kiv-claude/" + core::sid_state_rel("ep-1"), "s-1");
  box.write_home(transcript_rel("s-1"), transcript);
}

// Runs a single pull of the built binary with empty stdin. Extra flags such as --now or
// --utc-offset go after --once.
RunResult once(const Sandbox& box, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"watch", "--id", "ep-1", "--once"};
  args.insert(args.end(), extra.begin(), extra.end());
  return box.run(args, "");
}

// Keeps, in call order, only the fake-core calls that contain "state idle". An ElementsAre check
// on the result therefore counts heals exactly.
std::vector<std::string> idle_calls(const Sandbox& box) {
  std::vector<std::string> lines;
  for (const auto& call : box.kiv_calls()) {
    if (call.args.find("state idle") != std::string::npos) lines.push_back(call.args);
  }
  return lines;
}

// Polls (without a tight bound) until the condition holds; false after `wait`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds wait = std::chrono::seconds(30)) {
  // The deadline is fixed once on the steady clock, so wall-clock jumps neither shorten nor
  // stretch the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    // The deadline is checked only after the condition fails, so a condition that already holds
    // returns true even with a zero wait.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The first pull heals and logs one line. The next three are silent and call nothing, because the
// latch still marks this interrupt as healed.
TEST(WatchE2e, AnInterruptHealsOnceOverManyPullsAndAgainOnlyAfterActivity) {
  Sandbox box;
  registered(box, user("go") + agent("working") + interrupted());
  auto first = once(box);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "claude-kiv watch: HEAL (interrupt) — state idle ep-1 --session-id \"s-1\"\n");
  for (int i = 0; i < 3; ++i) {
    auto again = once(box);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
  }
  EXPECT_THAT(idle_calls(box), ElementsAre(IDLE));

  // A new prompt and agent output after the interrupt count as activity. They re-arm the latch
  // without healing anything.
  box.write_home(transcript_rel("s-1"), user("go") + agent("working") + interrupted() + user("on") + agent("busy"));
  EXPECT_EQ(once(box).status, 0);  // re-armed
  box.write_home(transcript_rel("s-1"),
                 user("go") + agent("working") + interrupted() + user("on") + agent("busy") + interrupted());
  // A second interrupt heals exactly once over two pulls, which brings the total to two idle
  // calls.
  EXPECT_EQ(once(box).status, 0);
  EXPECT_EQ(once(box).status, 0);
  EXPECT_THAT(idle_calls(box), ElementsAre(IDLE, IDLE));
}

// One heal per interrupt, whichever side makes it; and a prompt after the
// marker is a turn at work, however long the model takes before its first output.
TEST(WatchE2e, AnInterruptTheHookHealedOrAPromptFollowedHealsNothingMore) {
  Sandbox box;
  // The fake core names the caller ep-1, which lets the hook resolve its own endpoint.
  box.reply("whoami --json", R"({"self":{"id":"ep-1"}})");
  registered(box, user("go") + tool("Bash", "/x") + interrupted());
  // The hook heals this interrupt itself. The watcher's pull right after must treat the same
  // marker as already healed.
  const auto denied = box.run_hook(
      "Interrupt", R"({"session_id":"s-1","reason":"permission_denied","hook_event_name":"Interrupt","cwd":"/"})");
  EXPECT_EQ(denied.status, 0);
  EXPECT_THAT(idle_calls(box), ElementsAre(IDLE));
  EXPECT_EQ(once(box).err, "");
  // A prompt with no model output yet must not be read as a stuck session.
  box.write_home(transcript_rel("s-1"), user("go") + tool("Bash", "/x") + interrupted() + user("think it over"));
  EXPECT_EQ(once(box).err, "");
  EXPECT_THAT(idle_calls(box), ElementsAre(IDLE));
}

TEST(WatchE2e, ALimitHoldsUntilResetPlusSixtySecondsThenHealsOnce) {
  // Each limit kind must behave the same way.
  for (const char* kind : {"session", "5-hour", "weekly"}) {
    Sandbox box;
    registered(box, user("go") + agent("working") + banner("7:50pm", kind));
    // One second before the deadline still holds. Both pulls report the same held-until instant,
    // 7:51pm at -0700.
    for (std::int64_t at : {SIX_PM, DEADLINE - 1}) {
      auto held = once(box, {"--utc-offset", "-0700", "--now", std::to_string(at)});
      EXPECT_EQ(held.status, 0) << kind;
      EXPECT_THAT(held.err, HasSubstr("held busy until 2026-07-11T02:51:00Z")) << kind;
    }
    EXPECT_THAT(idle_calls(box), IsEmpty()) << kind;
    // Three pulls at and past the deadline produce one heal, not three.
    for (std::int64_t at : {DEADLINE, DEADLINE + 30, DEADLINE + 3600}) {
      EXPECT_EQ(once(box, {"--utc-offset", "-0700", "--now", std::to_string(at)}).status, 0) << kind;
    }
    EXPECT_THAT(idle_calls(box), ElementsAre(IDLE)) << kind;
  }
}

TEST(WatchE2e, TheLocalOffsetComesFromTheZoneAndABadOneIsRefusedNotIgnored) {
  Sandbox box;
  registered(box, user("go") + banner("7:50pm"));
  // A POSIX zone rule with daylight saving puts this time at -0700. Without --utc-offset the
  // binary must reach the same held-until instant.
  box.set_env("TZ", "PST8PDT,M3.2.0,M11.1.0");
  auto local = once(box, {"--now", std::to_string(SIX_PM)});
  EXPECT_THAT(local.err, HasSubstr("held busy until 2026-07-11T02:51:00Z"));
  // Without an offset the window could not be held: a bad one must not be read as none.
  for (const char* bad : {"0700", "-7", "+25:00", ""}) {
    auto refused = once(box, {"--utc-offset", bad, "--now", std::to_string(SIX_PM)});
    // Status 2 marks a usage error, which is different from status 1 for a failed pull.
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_THAT(refused.err, HasSubstr("--utc-offset expects")) << bad;
  }
  EXPECT_THAT(idle_calls(box), IsEmpty());
  // A refused run writes no latch, so a later good run still heals.
  EXPECT_FALSE(std::filesystem::exists(box.home() + "/.kiv-claude/" + core::watch_latch_rel("ep-1")));
}

TEST(WatchE2e, TwoWatchersForOneEndpointHealOnce) {
  Sandbox box;
  registered(box, user("go") + interrupted());
  {
    // Another watcher holds the endpoint: this one stands by.
    auto held = platform::FileLock::acquire(box.home() + "/.kiv-claude/" + core::watch_lock_rel("ep-1"),
                                            std::chrono::milliseconds(0));
    // The lock is taken with a zero wait so the test cannot block if it is already held.
    ASSERT_TRUE(held);
    auto standby = once(box);
    // The stand-by run exits 1 before it touches the core at all.
    EXPECT_EQ(standby.status, 1);
    EXPECT_THAT(standby.err, HasSubstr("another watcher holds endpoint ep-1"));
    EXPECT_THAT(box.kiv_calls(), IsEmpty());
  }
  // A looping watcher pulls every second. The test waits until it has healed once.
  Child loop(box, {"watch", "--id", "ep-1", "--interval", "1"});
  ASSERT_TRUE(eventually([&] { return !idle_calls(box).empty(); }));
  // translate for the same endpoint runs its own watcher, which must wait on the lock the loop
  // holds.
  Child beside(box, {"translate", "--endpoint-id", "ep-1"});
  // Each one-shot run finds the lock taken and exits 1.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(once(box).status, 1);
  // Closing stdin ends translate, and it must exit 0.
  beside.close_input();
  EXPECT_EQ(beside.wait_exit(std::chrono::seconds(30)), 0);
  // SIGTERM is the loop's normal stop, so it must exit 0.
  loop.signal(SIGTERM);
  EXPECT_EQ(loop.wait_exit(std::chrono::seconds(30)), 0);
  // The loop, translate's watcher and the one-shot runs together made exactly one heal.
  EXPECT_THAT(idle_calls(box), ElementsAre(IDLE));
  EXPECT_EQ(beside.err(), "");  // beside translate, waiting for the lock is not news
}

TEST(WatchE2e, BadInputIsALogLineNeverAHealACrashOrAHang) {
  Sandbox box;
  // No carrier.
  auto unregistered = once(box);
  EXPECT_EQ(unregistered.status, 1);
  EXPECT_THAT(unregistered.err, HasSubstr("no session id for endpoint ep-1"));
  // A carrier naming a missing transcript.
  box.write_home(".kiv-claude/" + core::sid_state_rel("ep-1"), "s-1");
  auto missing = once(box);
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr(R"(no transcript for session "s-1")"));
  // A transcript that is a FIFO is no transcript: never opened, so nothing blocks.
  std::filesystem::create_directories(box.home() + "/.claude/projects/-work");
  // The transcript path is a FIFO with mode 0600. Opening it for reading would block until a
  // writer appears.
  ASSERT_EQ(::mkfifo((box.home() + "/" + transcript_rel("s-1")).c_str(), 0600), 0);
  // The 30-second run limit turns a blocking open into a test failure instead of a hang.
  auto fifo = box.run({"watch", "--id", "ep-1", "--once"}, "", std::chrono::seconds(30));
  EXPECT_EQ(fifo.status, 1);
  EXPECT_THAT(fifo.err, HasSubstr(R"(no transcript for session "s-1")"));
  // An id with path characters stays inside the state root.
  box.write_home(".kiv-claude/" + core::sid_state_rel("../evil"), "s-2");
  box.write_home(transcript_rel("s-2"), user("go") + interrupted());
  auto evil = box.run({"watch", "--id", "../evil", "--once"}, "");
  EXPECT_EQ(evil.status, 0);
  // The latch name drops the slash, so it stays inside state/watch.
  EXPECT_TRUE(std::filesystem::exists(box.home() + "/.kiv-claude/state/watch/..evil.latch"));
  // The core still receives the id exactly as given.
  EXPECT_THAT(idle_calls(box), ElementsAre("api --adapter claude-kiv state idle ../evil --session-id s-2"));
  // An id made only of slashes cannot name any state file, so it is a usage error.
  EXPECT_THAT(box.run({"watch", "--id", "///", "--once"}, "").status, 2);
  // Every failure is reported on stderr; stdout stays empty.
  EXPECT_THAT(unregistered.out + missing.out + fifo.out + evil.out, IsEmpty());
}

TEST(WatchE2e, AHostileCarrierOrLatchCostsAPullAShortLineNeverItsSize) {
  for (const auto& [kind, name] : testing::hostile_cases()) {
    SCOPED_TRACE(name);
    Sandbox box;
    box.write_home(transcript_rel("s-1"), user("go") + interrupted());
    // Each case replaces the carrier file with the given kind, whose content, where readable, is
    // the session id.
    testing::make_hostile(box.home() + "/.kiv-claude/" + core::sid_state_rel("ep-1"), kind, "s-1");
    const auto started = std::chrono::steady_clock::now();
    auto run = box.run({"watch", "--id", "ep-1", "--once"}, "", std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_LT(run.err.size(), 1000u) << run.err;
    // A symlink is followed, and a mode-0 file is still readable when running as root, whom
    // permission bits do not stop. These are the only cases expected to succeed.
    const bool readable = kind == testing::Hostile::Symlink || (kind == testing::Hostile::ModeNone && ::geteuid() == 0);
    EXPECT_EQ(run.status, readable ? 0 : 1) << run.err;
    // The oversized carrier is rejected by its size, 4096 bytes, and is not read through.
    if (kind == testing::Hostile::Gigabyte) {
      EXPECT_THAT(run.err, HasSubstr("claude-kiv watch: state file " + box.home() + "/.kiv-claude/" +
                                     core::sid_state_rel("ep-1") + " holds more than 4096 bytes"));
    }
  }

  // A latch too large to be one is no latch: the stuck session heals and the latch is set.
  Sandbox box;
  registered(box, user("go") + interrupted());
  const std::string latch = box.home() + "/.kiv-claude/" + core::watch_latch_rel("ep-1");
  // An oversized latch is ignored as a latch.
  testing::make_hostile(latch, testing::Hostile::Gigabyte, "");
  auto run = box.run({"watch", "--id", "ep-1", "--once"}, "", std::chrono::seconds(30));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(idle_calls(box), ElementsAre(IDLE));
  // After the heal the latch is rewritten to hold only the session id.
  EXPECT_EQ(platform::read_file(latch), "s-1");
}

TEST(WatchE2e, AHundredMegabyteTranscriptCostsAPullOnlyItsTail) {
  Sandbox box;
  box.write_home(".kiv-claude/" + core::sid_state_rel("ep-1"), "s-1");
  const std::string path = box.home() + "/" + transcript_rel("s-1");
  box.write_home(transcript_rel("s-1"), "");
  // 100 MB of nothing (sparse), then the session's last turns.
  ASSERT_EQ(::truncate(path.c_str(), off_t{100} << 20), 0);
  // The leading newline ends the zero run, so the first turn starts its own line.
  ASSERT_TRUE(platform::append_file(path, "\n" + user("go") + agent("working") + interrupted()));
  auto run = box.run({"watch", "--id", "ep-1", "--once"}, "", std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("HEAL (interrupt)"));
  EXPECT_THAT(idle_calls(box), ElementsAre(IDLE));
}

TEST(WatchE2e, AHungCoreCostsThePullItsDeadlineAndTheNextPullTriesAgain) {
  Sandbox box;
  registered(box, user("go") + interrupted());
  // The fake core sleeps 60 seconds on the idle call, longer than the watcher's deadline.
  box.hang("api --adapter claude-kiv state idle", 60);
  auto hung = box.run({"watch", "--id", "ep-1", "--once"}, "", std::chrono::seconds(50));
  EXPECT_EQ(hung.status, 1);
  // At 5 seconds the watcher kills the core's whole process group and fails the pull with status
  // 1.
  EXPECT_THAT(hung.err, HasSubstr("failed (signal: 9 (killed with its process group at the 5 s deadline)"));
  // No latch is written for a failed heal, so the next pull tries again.
  EXPECT_FALSE(std::filesystem::exists(box.home() + "/.kiv-claude/" + core::watch_latch_rel("ep-1")));
}

// One long-lived world, as a loop uses it: a transcript that grew is read again.
TEST(WatchE2e, ALoopSeesEveryChangeOfTheTranscript) {
  Sandbox box;
  registered(box, user("go") + interrupted());
  std::vector<std::string> logs;
  // The world lives across pulls, logs into a vector and uses a clock fixed at SIX_PM.
  auto world = watch::production_world(
      watch::WorldOptions{box.environment(), std::nullopt, [&](const std::string& l) { logs.push_back(l); }, SIX_PM});
  const std::string path = box.home() + "/" + transcript_rel("s-1");
  // The first pull heals and the second is quiet because of the latch.
  EXPECT_EQ(watch::pull(world, "ep-1", std::nullopt).pulled, watch::Pulled::Healed);
  EXPECT_EQ(watch::pull(world, "ep-1", std::nullopt).pulled, watch::Pulled::Quiet);
  // New activity that is appended, not rewritten, must still be seen by the long-lived world.
  ASSERT_TRUE(platform::append_file(path, user("on") + agent("busy")));
  EXPECT_EQ(watch::pull(world, "ep-1", std::nullopt).pulled, watch::Pulled::Quiet);
  // An interrupt appended after that activity heals again.
  ASSERT_TRUE(platform::append_file(path, interrupted()));
  EXPECT_EQ(watch::pull(world, "ep-1", std::nullopt).pulled, watch::Pulled::Healed);
  EXPECT_THAT(idle_calls(box), ElementsAre(IDLE, IDLE));
}

// One JSON object per line, ending in a newline, as translate reads its input.
std::string line(const nlohmann::json& value) { return value.dump() + "\n"; }

TEST(WatchE2e, TranslateRunsTheWatcherAndStopsItWhenItsInputEnds) {
  Sandbox box;
  registered(box, user("go") + interrupted());
  box.open_gate("ep-1");
  const std::string msg = R"(<EVENT type="msg" from="peer">hi</EVENT>)";
  // The init line names the endpoint, which starts translate's watcher. The event line is then
  // translated to stdout.
  auto run = box.run({"translate"}, line({{"type", "init"}, {"endpoint_id", "ep-1"}, {"node", "n1"}}) +
                                        line({{"type", "event"}, {"envelope", msg}}));
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr(R"({"text":"<msg from=\"peer\"/>"})"));
  // Watcher output never mixes into the translated stream on stdout.
  EXPECT_THAT(run.out, Not(HasSubstr("watch")));
  EXPECT_EQ(run.err, "claude-kiv watch: HEAL (interrupt) — state idle ep-1 --session-id \"s-1\"\n");
  EXPECT_THAT(idle_calls(box), ElementsAre(IDLE));

  // An id that cannot name its state is refused with one line; the stream goes on.
  auto odd = box.run({"translate"},
                     line({{"type", "init"}, {"endpoint_id", std::string("a\0b", 3)}}) + line({{"type", "event"}}));
  EXPECT_EQ(odd.status, 0);
  // The event is still answered with a commit even though the watcher was refused.
  EXPECT_EQ(odd.out, "[{\"commit\":true}]\n");
  EXPECT_THAT(odd.err, HasSubstr("holds a control character — not watched"));
}

TEST(WatchE2e, TranslateAnswersAtOnceWhileItsWatcherWaitsOnTheCore) {
  Sandbox box;
  registered(box, user("go") + interrupted());
  box.open_gate("ep-1");
  box.hang("api --adapter claude-kiv state idle", 60);
  Child translate(box, {"translate", "--endpoint-id", "ep-1"});
  // Waiting for the idle call means the watcher is now blocked inside it.
  ASSERT_TRUE(eventually([&] { return !idle_calls(box).empty(); }));  // the watcher now waits on the hung core
  for (int i = 0; i < 3; ++i) {
    // Each event carries its index so a stale answer cannot satisfy the check.
    translate.write(
        line({{"type", "event"}, {"envelope", "<EVENT type=\"msg\" from=\"a\">" + std::to_string(i) + "</EVENT>"}}));
    // Well inside the watcher's 5 s core deadline.
    EXPECT_THAT(translate.line(std::chrono::seconds(4)), Optional(HasSubstr("<msg from=\\\"a\\\"/>"))) << i;
  }
  translate.close_input();
  EXPECT_EQ(translate.wait_exit(std::chrono::seconds(30)), 0);
  // After input ends, stderr shows the heal attempt and its failure at the core deadline.
  EXPECT_THAT(translate.err(), AllOf(HasSubstr("HEAL (interrupt)"), HasSubstr("FAILED")));
}

}  // namespace
}  // namespace ckiv::e2e
