// One pull and the loop over a world held in memory: the clock is a number.
#include "watch/pull.h"

#include <algorithm>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "watch/transcript_lines.h"

namespace ckiv::watch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace testing;

// The exact space-joined core arguments that a heal of endpoint ep for session s1 produces.
constexpr const char* IDLE = "api --adapter claude-kiv state idle ep --session-id s1";
// 2026-07-10 18:00 at -0700 (01:00 UTC on the 11th).
constexpr std::int64_t SIX_PM = 1783731600;
// Minus seven hours in seconds: -7 × 3600 = -25200.
constexpr std::int64_t WEST = -25200;

struct FakeWorld {
  // Starts with ep's session id carrier set to "s1".
  std::map<std::string, std::string> state{{core::sid_state_rel("ep"), "s1"}};
  std::map<std::string, std::string> transcripts;  // session id -> transcript
  // calls holds each core invocation joined into one line; logs holds every log line in order.
  std::vector<std::string> calls, logs;
  std::int64_t now = SIX_PM;
  // When set, run_core fails with this text, after the call has already been recorded.
  std::optional<std::string> core_failure;
  bool lock_free = true;

  WatchWorld world() {
    WatchWorld w;
    // An empty value reads as absent, so setting a carrier or latch to "" clears it.
    w.read_state = [this](const std::string& rel) -> std::optional<std::string> {
      auto it = state.find(rel);
      if (it == state.end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
    w.write_state = [this](const std::string& rel, const std::string& text) {
      state[rel] = text;
      return true;
    };
    w.document = [this](const std::string& sid) -> DocumentResult {
      auto it = transcripts.find(sid);
      if (it == transcripts.end()) return tl::unexpected(NoTranscript{"/p"});
      // A transcript whose text is exactly "FIFO" is answered with DocumentRefused, the way a
      // non-regular file is.
      if (it->second == "FIFO") return tl::unexpected(DocumentRefused{"not a regular file"});
      return document_from_text(it->second);
    };
    w.run_core = [this](const core::Args& args) -> tl::expected<void, std::string> {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      calls.push_back(joined);
      if (core_failure) return tl::unexpected(*core_failure);
      return {};
    };
    w.log = [this](const std::string& line) { logs.push_back(line); };
    w.now = [this] { return now; };
    w.local_offset = [] { return std::string("-0700"); };
    // Answers lock_free for every endpoint, so setting it to false makes the lock look held by
    // another watcher.
    w.hold_lock = [this](const std::string&) { return lock_free; };
    return w;
  }
  // Each pull builds a fresh world over the same maps, so a latch written by one pull is seen by
  // the next.
  PullResult pull_once(std::optional<std::int64_t> offset = std::nullopt) {
    auto w = world();
    return pull(w, "ep", offset);
  }
  // Runs the loop; `between` sees the count of waits so far and answers whether to go on.
  int loop(const std::function<bool(int waits)>& between, LoopNotes notes = LoopNotes::All) {
    auto w = world();
    int waits = 0;
    // between runs after each pull with the wait count incremented, and returning false ends the
    // loop.
    watch_loop(
        w, "ep", std::nullopt, [&] { return between(++waits); }, notes);
    return waits;
  }
};

// The first pull heals and writes the latch "s1", and the next five pulls stay quiet with no
// further core call. New agent activity clears the latch, after which a fresh interrupt heals
// again.
TEST(WatchPull, AnInterruptHealsOnceUntilAgentActivityReArmsIt) {
  FakeWorld fake;
  fake.transcripts["s1"] = user("go") + agent("working") + interrupted();
  EXPECT_EQ(fake.pull_once().pulled, Pulled::Healed);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fake.pull_once().pulled, Pulled::Quiet);
  EXPECT_THAT(fake.calls, ElementsAre(IDLE));
  EXPECT_THAT(fake.logs, ElementsAre(R"(claude-kiv watch: HEAL (interrupt) — state idle ep --session-id "s1")"));
  EXPECT_EQ(fake.state[core::watch_latch_rel("ep")], "s1");

  fake.transcripts["s1"] += user("again") + agent("back at it");
  EXPECT_EQ(fake.pull_once().pulled, Pulled::Quiet);
  // The latch reads "" here: the activity cleared it.
  EXPECT_EQ(fake.state[core::watch_latch_rel("ep")], "");
  fake.transcripts["s1"] += interrupted();
  EXPECT_EQ(fake.pull_once().pulled, Pulled::Healed);
  EXPECT_THAT(fake.calls, ElementsAre(IDLE, IDLE));
}

// At 18:00 local, the 7:50pm reset is 110 minutes away, so the hold ends at 19:51 local, which is
// 02:51 UTC. The pull is held at 18:00, ten minutes before and one second before. It heals exactly
// at the deadline, and an hour later it is quiet.
TEST(WatchPull, ASessionLimitHoldsUntilResetPlusAMinuteThenHealsOnce) {
  FakeWorld fake;
  fake.transcripts["s1"] = user("go") + agent("working") + banner("7:50pm");
  // 1783731600 + 6600 + 60 = 1783738260.
  const std::int64_t deadline = SIX_PM + std::int64_t{110} * 60 + 60;  // 19:51 local
  for (std::int64_t at : {SIX_PM, deadline - 600, deadline - 1}) {
    fake.now = at;
    const auto held = fake.pull_once();
    EXPECT_EQ(held.pulled, Pulled::Held) << at;
    EXPECT_THAT(held.note, HasSubstr("held busy until 2026-07-11T02:51:00Z"));
  }
  EXPECT_THAT(fake.calls, IsEmpty());
  fake.now = deadline;
  EXPECT_EQ(fake.pull_once().pulled, Pulled::Healed);
  fake.now = deadline + 3600;
  EXPECT_EQ(fake.pull_once().pulled, Pulled::Quiet);
  EXPECT_THAT(fake.calls, ElementsAre(IDLE));
  EXPECT_THAT(fake.logs, ElementsAre(HasSubstr("HEAL (session limit past reset+60s)")));
}

TEST(WatchPull, TheOffsetGivenWinsOverTheLocalOne) {
  FakeWorld fake;
  fake.transcripts["s1"] = user("go") + banner("7:50pm");
  // At +0000 it is 01:00 and 19:50 lies more than 5 h 30 min ahead: no hold, so it heals.
  EXPECT_EQ(fake.pull_once(0).pulled, Pulled::Healed);
  FakeWorld west;
  west.transcripts["s1"] = user("go") + banner("7:50pm");
  // At -0700 the same instant reads 18:00, so 19:50 is only 1 h 50 min ahead and the window is
  // held.
  EXPECT_EQ(west.pull_once(WEST).pulled, Pulled::Held);
}

// Only Claude Code's own limit record is a banner: the same words in the agent's reply are its work.
TEST(WatchPull, OnlyTheCliOwnLimitRecordHoldsTheWindow) {
  std::ifstream in(CLAUDE_KIV_SAMPLES_DIR "/limit-banners-2.1.347.jsonl");
  std::vector<std::pair<std::string, Pulled>> cases;
  // Each sample record gives two cases. The record itself after an input is held, while its words
  // quoted in an agent reply followed by an input are quiet.
  for (std::string record; std::getline(in, record);) {
    cases.emplace_back(user("go") + record + "\n", Pulled::Held);
    const auto words = nlohmann::json::parse(record)["message"]["content"][0]["text"].get<std::string>();
    cases.emplace_back(user("go") + agent(words) + user("next"), Pulled::Quiet);
  }
  // Four records give eight cases. This also fails if the sample file could not be opened, since
  // that would give zero cases.
  ASSERT_EQ(cases.size(), 8u);
  // A different limit phrase in the agent's reply is also only work.
  cases.emplace_back(
      user("search") + agent("You've hit your GitHub limit for search requests; I will retry later.") + user("next"),
      Pulled::Quiet);
  for (const auto& [transcript, pulled] : cases) {
    FakeWorld fake;
    fake.transcripts["s1"] = transcript;
    EXPECT_EQ(fake.pull_once(0).pulled, pulled) << transcript.substr(0, 300);
    // Neither held nor quiet ever calls the core.
    EXPECT_THAT(fake.calls, IsEmpty()) << transcript.substr(0, 300);
  }
}

TEST(WatchPull, NothingToJudgeIsASkippedPullThatNeverHeals) {
  struct Case {
    const char* what;
    std::function<void(FakeWorld&)> arrange;
    const char* note;
    bool has_carrier;
  };
  // Only the first case leaves no carrier to report. In the others a carrier is read but cannot
  // lead to a transcript: it is absent, refused, or holds slashes and so is not a session id.
  const std::vector<Case> cases = {
      {"no carrier", [](FakeWorld& f) { f.state.clear(); }, "no session id for endpoint ep", false},
      {"no transcript", [](FakeWorld&) {}, R"(no transcript for session "s1" of endpoint ep under /p)", true},
      {"a FIFO", [](FakeWorld& f) { f.transcripts["s1"] = "FIFO"; }, "refused (not a regular file)", true},
      {"a carrier naming a path", [](FakeWorld& f) { f.state[core::sid_state_rel("ep")] = "../../etc/passwd"; },
       "which is no session id", true},
  };
  for (const auto& c : cases) {
    FakeWorld fake;
    c.arrange(fake);
    const auto result = fake.pull_once();
    EXPECT_EQ(result.pulled, Pulled::Skipped) << c.what;
    EXPECT_THAT(result.note, HasSubstr(c.note)) << c.what;
    EXPECT_THAT(result.note, HasSubstr("no heal")) << c.what;
    EXPECT_EQ(result.has_carrier, c.has_carrier) << c.what;
    EXPECT_THAT(fake.calls, IsEmpty()) << c.what;
  }
}

// A damaged carrier's bytes reach the log quoted and cut short: no terminal control, no 4 KiB line.
TEST(WatchPull, ADamagedCarrierIsQuotedShortInEveryLine) {
  // An escape sequence and a bell, followed by 4000 x's, as a carrier.
  const std::string damaged = "s\x1b[31m\a" + std::string(4000, 'x');
  // The trailing slash makes the second carrier no session id. The third carrier is accepted, and
  // its transcript, keyed by the same bytes, heals.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no transcript", damaged},
      {"no session id", damaged + "/"},
      {"healed", damaged},
  };
  for (const auto& [what, carrier] : cases) {
    FakeWorld fake;
    fake.state[core::sid_state_rel("ep")] = carrier;
    if (std::string_view(what) == "healed") fake.transcripts[carrier] = user("go") + interrupted();
    const auto result = fake.pull_once();
    auto lines = fake.logs;
    lines.push_back(result.note);
    for (const auto& line : lines) {
      EXPECT_LT(line.size(), 300u) << what;
      EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return c == '\x1b' || c == '\a'; }), 0) << what;
      // A note may be empty, so only non-empty lines are checked for the quoted carrier.
      if (!line.empty()) {
        EXPECT_THAT(line, HasSubstr(R"("s\u001b[31m\u0007xxx)")) << what;
      }
    }
  }
}

// A failed idle mark is Skipped and its note carries the core's error. With the failure gone, the
// next pull retries and heals, and the one after is quiet. That gives two IDLE calls in all.
TEST(WatchPull, AFailedIdleMarkLeavesTheLatchOpenSoTheNextPullRetries) {
  FakeWorld fake;
  fake.transcripts["s1"] = user("go") + interrupted();
  fake.core_failure = "kiv exit code: 1";
  const auto failed = fake.pull_once();
  EXPECT_EQ(failed.pulled, Pulled::Skipped);
  EXPECT_THAT(failed.note, HasSubstr("FAILED (kiv exit code: 1)"));
  // count() is used instead of operator[] so the check does not itself insert an empty latch.
  EXPECT_EQ(fake.state.count(core::watch_latch_rel("ep")), 0u);
  fake.core_failure.reset();
  EXPECT_EQ(fake.pull_once().pulled, Pulled::Healed);
  EXPECT_EQ(fake.pull_once().pulled, Pulled::Quiet);
  EXPECT_THAT(fake.calls, ElementsAre(IDLE, IDLE));
}

// A latch naming session s0 does not block a heal for s1, and the heal overwrites the latch with
// s1.
TEST(WatchPull, ALatchOfAnEarlierSessionDoesNotHoldBackANewOne) {
  FakeWorld fake;
  fake.state[core::watch_latch_rel("ep")] = "s0";
  fake.transcripts["s1"] = user("go") + interrupted();
  EXPECT_EQ(fake.pull_once().pulled, Pulled::Healed);
  EXPECT_EQ(fake.state[core::watch_latch_rel("ep")], "s1");
}

TEST(WatchPull, AnotherWatcherHoldingTheEndpointMeansNoPull) {
  FakeWorld fake;
  fake.transcripts["s1"] = user("go") + interrupted();
  fake.lock_free = false;
  const auto result = fake.pull_once();
  EXPECT_EQ(result.pulled, Pulled::Locked);
  EXPECT_THAT(result.note, HasSubstr("another watcher holds endpoint ep"));
  EXPECT_THAT(fake.calls, IsEmpty());
}

TEST(WatchPull, EndpointIdsThatCannotNameTheirState) {
  // The explicit length keeps the NUL; a plain "a\0b" literal would stop at it.
  for (const std::string& id : {std::string("a\nb"), std::string("a\0b", 3), std::string("///"), std::string("")}) {
    EXPECT_FALSE(check_endpoint_id(id)) << id;
  }
  for (std::string id : {"ep-1", "../evil", "a/b", "cc_1.x"}) EXPECT_TRUE(check_endpoint_id(id)) << id;
}

// Each of the four pulls is held, and the clock advances 30 s per wait, far short of the reset.
// The held note is logged once, not four times.
TEST(WatchLoop, PullsUntilStoppedAndSaysEachNoteOnce) {
  FakeWorld fake;
  fake.transcripts["s1"] = user("go") + banner("7:50pm");
  EXPECT_EQ(fake.loop([&](int waits) {
    fake.now += 30;
    return waits < 4;
  }),
            4);
  EXPECT_THAT(fake.logs, ElementsAre(HasSubstr("held busy until")));
}

// Once the carrier is cleared at wait 2, the next pull finds it gone and the loop ends, reporting
// two waits.
TEST(WatchLoop, StopsWhenTheCarrierItSawIsCleared) {
  FakeWorld fake;
  fake.transcripts["s1"] = user("go") + agent("fine");
  EXPECT_EQ(fake.loop([&](int waits) {
    if (waits == 2) fake.state[core::sid_state_rel("ep")] = "";
    return waits < 10;
  }),
            2);
  EXPECT_THAT(fake.logs, ElementsAre(HasSubstr("is gone (its carrier was cleared)")));
}

// The loop first waits with no carrier, then finds a carrier whose lock is already held. With All,
// each of the two waiting notes is logged once. With QuietWhileWaiting, nothing is logged.
TEST(WatchLoop, BesideTranslateWaitingForARegistrationOrALockIsQuiet) {
  for (const auto notes : {LoopNotes::All, LoopNotes::QuietWhileWaiting}) {
    FakeWorld fake;
    fake.state.clear();
    fake.loop(
        [&](int waits) {
          // The comma operator sets both in a single statement inside the if.
          if (waits == 2) fake.state[core::sid_state_rel("ep")] = "s1", fake.lock_free = false;
          return waits < 4;
        },
        notes);
    if (notes == LoopNotes::All) {
      EXPECT_THAT(fake.logs, ElementsAre(HasSubstr("no session id"), HasSubstr("another watcher holds")));
    } else {
      EXPECT_THAT(fake.logs, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace ckiv::watch
