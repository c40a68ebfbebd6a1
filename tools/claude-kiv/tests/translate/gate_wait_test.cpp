// translate types only through an open gate: a scripted gate on a hand-moved
// clock, so nothing here sleeps.
#include "translate/gate_wait.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/gate.h"
#include "core/state_paths.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace ckiv::translate {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The gate as a function of time: open in the spans (ms on the test's
// clock, which the hooks' records use too); translate's wall clock reads
// `skew` ms ahead of it.
struct World {
  std::uint64_t now = 1'000'000;
  // Signed offset of translate's wall clock from now; the negative case checks that a clock set
  // back neither shortens nor skips the settle.
  std::int64_t skew = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> open_spans;  // [from, to)
  bool unreadable = false;                                          // no gate can ever be read
  // Counts the look calls, so tests can check how often the gate was read, for example zero times
  // for a bare Commit.
  std::size_t looks = 0;
  // Every sleep length is kept so it can be checked against GATE_POLL_MS.
  std::vector<std::uint64_t> sleeps;

  GateDeps deps(std::uint64_t bound = 60'000) {
    GateDeps d;
    // Reports open, with the start of the span holding now as its since. The first matching span
    // wins, and an unreadable world says so before any span is checked.
    d.look = [this](const std::optional<std::string>&) {
      ++looks;
      if (unreadable) return GateLook{.unreadable = true};
      for (const auto& [from, to] : open_spans) {
        if (now >= from && now < to) return GateLook{true, from};
      }
      return GateLook{};
    };
    d.wall_ms = [this] { return static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + skew); };
    d.mono_ms = [this] { return now; };
    // Sleeping only moves the fake clock forward, so waits cost no real time and the wait equals
    // now minus the start.
    d.sleep_ms = [this](std::uint64_t ms) {
      sleeps.push_back(ms);
      now += ms;
    };
    d.bound_ms = bound;
    return d;
  }
};

// A span end that is never reached; it is kept as is rather than shifted by the start.
constexpr std::uint64_t FOREVER = ~std::uint64_t{0};
const std::optional<std::string> EP = std::string("ep-1");

TEST(GateWait, AnswersOnceTheGateHasBeenOpenForTheSettle) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // relative to the start
    std::int64_t skew;
    std::uint64_t answered_after;  // ms from the start
  };
  // In the third case the gate opens at 1000 but shuts at 1060, inside the settle, so the answer
  // waits for the reopening at 1300 plus a full settle.
  const std::vector<Case> cases = {
      {"open long ago: at once", {{0, FOREVER}}, 0, 0},
      {"opened just now: after the settle", {{1000, FOREVER}}, 0, 1000 + GATE_SETTLE_MS},
      {"a next tool call shuts it within the settle", {{1000, 1060}, {1300, FOREVER}}, 0, 1300 + GATE_SETTLE_MS},
      {"our wall clock set back: our own watch decides", {{1000, FOREVER}}, -5000, 1000 + GATE_SETTLE_MS},
  };
  for (const auto& c : cases) {
    World world;
    world.skew = c.skew;
    const std::uint64_t start = world.now;
    for (auto [from, to] : c.spans) {
      world.open_spans.emplace_back(start + from, to == FOREVER ? FOREVER : start + to);
    }
    // Moving a span's start to 0 makes the gate read as open long before the call, with its since
    // already past the settle.
    if (c.spans.front().first == 0) world.open_spans.front().first = 0;  // open since long before
    EXPECT_EQ(wait_for_gate(world.deps(), EP), GateWait::Open) << c.what;
    // Looked at every poll: answered no later than one poll after the mark, never before it.
    EXPECT_GE(world.now - start, c.answered_after) << c.what;
    // The gate is polled every GATE_POLL_MS, so the answer can land up to one poll after the exact
    // mark.
    EXPECT_LE(world.now - start, c.answered_after + GATE_POLL_MS) << c.what;
  }
}

TEST(GateWait, AShutGateTimesOutAtTheBound) {
  World world;
  const std::uint64_t start = world.now;
  // With the gate never open, exactly 5000 ms of fake time passes before TimedOut, and no single
  // sleep is longer than a poll.
  EXPECT_EQ(wait_for_gate(world.deps(5000), EP), GateWait::TimedOut);
  EXPECT_EQ(world.now - start, 5000u);
  for (auto ms : world.sleeps) EXPECT_LE(ms, GATE_POLL_MS);
}

const std::string MSG = R"(<EVENT type="msg" from="peer">hello</EVENT>)";

// Runs answers through answer_through_gate with a recording park and a diagnostic sink; when
// park_ok is false, the park refuses without recording anything.
struct Held : ::testing::Test {
  World world;
  std::vector<std::string> parked;
  std::vector<std::string> lines;
  bool park_ok = true;
  ParkCallback park = [this](std::string_view envelope) {
    if (!park_ok) return false;
    parked.emplace_back(envelope);
    return true;
  };
  DiagLine diag = [this](std::string_view line) { lines.emplace_back(line); };

  Answer through(Answer answer, std::optional<std::string_view> envelope, bool was_parked, std::uint64_t bound = 3000,
                 bool park_refused = false) {
    return answer_through_gate(std::move(answer),
                               HeldEvent{EP, envelope, was_parked, "claude-kiv translate: line 1", park_refused},
                               world.deps(bound), park, diag);
  }
};

TEST_F(Held, AnOpenGateGivesTheAnswerAsItWas) {
  world.open_spans = {{0, FOREVER}};
  const Answer stub = commands_for_stub("<msg from=\"peer\"/>");
  // With the gate open from the start, the stub passes through unchanged and no line is written.
  EXPECT_EQ(through(stub, MSG, true), stub);
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(Held, ABareCommitNeverWaits) {
  // A bare Commit types no keys, so the gate is never looked at.
  EXPECT_EQ(through({Commit{}}, std::nullopt, false), Answer{Commit{}});
  EXPECT_EQ(world.looks, 0u);
}

TEST_F(Held, PastTheBoundNoKeyIsPressed) {
  struct Case {
    std::string what;
    Answer answer;
    bool was_parked;
    std::vector<std::string> parked_after;
    std::string said;
  };
  // Past the bound each answer shrinks to a bare Commit, and what becomes of the content depends
  // on its kind: a parked stub stays parked, a full typing is parked now, and a directive is
  // dropped.
  const std::vector<Case> cases = {
      {"a parked message", commands_for_stub("<msg from=\"peer\"/>"), true, {}, "waits in the park"},
      {"a message typed in full", commands_for_full_typing(MSG), false, {MSG}, "is parked"},
      {"a directive", commands_for_checkpoint(), false, {}, "were dropped"},
  };
  for (const auto& c : cases) {
    parked.clear();
    lines.clear();
    EXPECT_EQ(through(c.answer, MSG, c.was_parked), Answer{Commit{}}) << c.what;
    EXPECT_EQ(parked, c.parked_after) << c.what;
    EXPECT_THAT(lines,
                ElementsAre(AllOf(HasSubstr("line 1: the prompt did not have focus for 3 s"), HasSubstr(c.said))))
        << c.what;
  }
}

TEST_F(Held, AMessageTheParkRefusedIsTypedInFullOnceTheGateOpens) {
  park_ok = false;
  const std::uint64_t start = world.now;
  world.open_spans = {{start + 10'000, FOREVER}};
  const Answer full = commands_for_full_typing(MSG);
  // With park_refused set and a 60 s bound, the gate opens at 10 s and the full typing goes out
  // unchanged once the settle has passed; one line reports the failed park.
  EXPECT_EQ(through(full, MSG, false, 60'000, true), full);
  EXPECT_GE(world.now - start, 10'000 + GATE_SETTLE_MS);
  EXPECT_THAT(lines, ElementsAre(std::string(PARK_FAILED_LINE)));
}

// Neither parked nor typed: answered all the same, so no later line waits behind it.
TEST_F(Held, AMessageNeitherParkedNorTypedIsAnsweredWithNoKeysAndOneLine) {
  struct Case {
    std::string what;
    bool unreadable;
    std::uint64_t bound;
    std::uint64_t waited;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a shut gate: at the bound", false, 3000, 3000, "did not have focus for 3 s"},
      {"a bound of 0: one look", false, 0, 0, "did not have focus for 0 s"},
      {"no gate can be read: no wait", true, 60'000, 0, "gate cannot be read"},
  };
  // Every case has the park refusing, so after the wait the message cannot be parked instead.
  park_ok = false;
  for (const auto& c : cases) {
    lines.clear();
    world.looks = 0;
    world.unreadable = c.unreadable;
    const std::uint64_t start = world.now;
    EXPECT_EQ(through(commands_for_full_typing(MSG), MSG, false, c.bound, true), Answer{Commit{}}) << c.what;
    EXPECT_EQ(world.now - start, c.waited) << c.what;
    // When no time passed, the gate was read once: a bound of 0 still takes one look, and an
    // unreadable gate stops after the first.
    if (c.waited == 0) {
      EXPECT_EQ(world.looks, 1u) << c.what;
    }
    // The line names the sender and the byte size and says why, and it never mentions typing,
    // because no key was pressed.
    EXPECT_THAT(lines, ElementsAre(AllOf(HasSubstr("line 1: the message from \"peer\" (" + std::to_string(MSG.size()) +
                                                   " bytes) was NOT DELIVERED"),
                                         HasSubstr(c.why), Not(HasSubstr("typing")))))
        << c.what;
  }
}

// The production look: only a sound, open record of a live session opens it.
TEST(LookAtGate, OnlyASoundOpenRecordOfALiveSessionOpensIt) {
  // Lays out a real state directory and checks look_at_gate against records rendered by
  // core::render_gate; only pid 4242 counts as alive.
  const testing::TempDir temp("ckiv-gate");
  const std::string& home = temp.path();
  const std::string path = core::state_root(home) + "/" + core::gate_rel("ep-1");
  ASSERT_TRUE(platform::make_dirs(platform::parent_dir(path)));
  const auto alive = [](const std::string& pid) { return pid == "4242"; };
  // open is the sound record: started, a live pid and since 7. dead differs only in its pid, and
  // busy only in having an open entry.
  core::Gate open;
  open.started = true;
  open.pid = "4242";
  open.since = 7;
  core::Gate dead = open;
  dead.pid = "999";
  core::Gate busy = open;
  busy.open = {"t"};

  const auto put = [&](const std::string& text) {
    std::filesystem::remove(path);
    ASSERT_TRUE(platform::write_file_atomic(path, text));
  };
  put(core::render_gate(open));
  EXPECT_TRUE(look_at_gate(home, EP, alive).open);
  EXPECT_EQ(look_at_gate(home, EP, alive).since_ms, 7u);
  // Another endpoint's gate is shut; with no endpoint or no home none can be read.
  EXPECT_FALSE(look_at_gate(home, std::string("ep-2"), alive).open);
  // A missing record for another endpoint reads as shut rather than unreadable, while no endpoint
  // or no home makes the gate unreadable.
  EXPECT_FALSE(look_at_gate(home, std::string("ep-2"), alive).unreadable);
  EXPECT_TRUE(look_at_gate(home, std::nullopt, alive).unreadable);
  EXPECT_TRUE(look_at_gate(std::nullopt, EP, alive).unreadable);
  // A state root that is a file: no hook can keep a gate under it.
  const std::string flat = home + "/flat";
  // A file is written at the state root's own name inside flat, so the root exists as a plain
  // file.
  ASSERT_TRUE(platform::write_file_atomic(flat + "/" + std::string(core::STATE_ROOT_NAME), "x"));
  EXPECT_TRUE(look_at_gate(flat, EP, alive).unreadable);
  for (const auto& text : {core::render_gate(dead), core::render_gate(busy), std::string("garbage"),
                           std::string(core::GATE_MAX_BYTES + 1, ' ')}) {
    put(text);
    EXPECT_FALSE(look_at_gate(home, EP, alive).open) << text.substr(0, 60);
  }
  // A FIFO is refused without blocking; a link to one too; a link to a sound record is read through.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(look_at_gate(home, EP, alive).open);
  const std::string fifo = home + "/fifo";
  std::filesystem::rename(path, fifo);
  // Moving the FIFO away and linking the record path to it checks that the refusal also holds
  // through a symlink.
  std::filesystem::create_symlink(fifo, path);
  EXPECT_FALSE(look_at_gate(home, EP, alive).open);
  std::filesystem::remove(path);
  // A dangling link reads as shut.
  std::filesystem::create_symlink("/nowhere/gate", path);
  EXPECT_FALSE(look_at_gate(home, EP, alive).open);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace ckiv::translate
