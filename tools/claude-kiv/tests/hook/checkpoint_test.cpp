/*
 * Exercises the checkpoint helpers: spotting a Write of this endpoint's own commune file, pulling
 * a wake directive out of paired markers, and wake_arm. wake_arm parks the directive in state
 * under a sanitised id, then makes an idle state call and a self-send that both carry the raw id.
 * The tests go through TestHost's recorded state_writes, calls and logs, and check that an
 * over-long directive produces neither the write nor the calls, and that a failed self-send leaves
 * the park in place.
 */
#include "hook/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "core/state_read.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::silent_core;
using testing::TestHost;

TEST(CommuneWrite, MatchesTheWholeFileNameOfThisIdAfterASeparator) {
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"Write", "/home/x/.claude/ep1-commune.md", "ep1", true},
      {"Write", "C:\\Users\\d\\.claude\\ep1-commune.md", "ep1", true},
      {"Write", "ep1-commune.md", "ep1", true},
      {"Write", "/home/x/.claude/notes.md", "ep1", false},
      {"Write", "/home/x/.claude/ep2-commune.md", "ep1", false},
      {"Write", "/home/x/.claude/myep1-commune.md", "ep1", false},  // not at a path boundary
      {"Edit", "/home/x/.claude/ep1-commune.md", "ep1", false},
      {"write", "/home/x/.claude/ep1-commune.md", "ep1", false},
      {"Write", "/home/x/.claude/-commune.md", "", false},
      // An id that is no file name of its own never names a commune file.
      {"Write", "/home/x/.claude/../x-commune.md", "../x", false},
      {"Write", "/home/x/.claude/a/b-commune.md", "a/b", false},
      {"Write", "/home/x/.claude/..-commune.md", "..", true},
  };
  for (const auto& [tool, path, id, expected] : cases) {
    EXPECT_EQ(is_commune_write(tool, path, id), expected) << tool << " " << path << " " << id;
  }
}

// Markers are case-sensitive, and a single marker is enough for has_wake_marker even when no
// directive follows it.
TEST(WakeMarkers, DirectiveIsBetweenTheFirstPairOfOneMarker) {
  EXPECT_TRUE(has_wake_marker("delta ... !!wake!!"));
  EXPECT_TRUE(has_wake_marker("!!checkpoint!! wake !!checkpoint!!"));
  EXPECT_FALSE(has_wake_marker("an ordinary commune delta"));
  EXPECT_FALSE(has_wake_marker(""));
  EXPECT_FALSE(has_wake_marker("!!WAKE!!"));

  // A directive needs two markers of the same kind, and it is trimmed of spaces, tabs and the
  // UTF-8 non-breaking space. Mixed markers give nothing. When both kinds are paired, the wake
  // pair wins even though the checkpoint pair comes first.
  const std::pair<const char*, const char*> cases[] = {
      {"work ... !!wake!!", ""},
      {"body !!wake!! Resume T2c now !!wake!! more", "Resume T2c now"},
      {"delta\n!!wake!! wire the hook !!wake!!\nend", "wire the hook"},
      {"body !!checkpoint!! Resume T2c now !!checkpoint!! more", "Resume T2c now"},
      {"no markers here", ""},
      {"a !!wake!! text !!checkpoint!! b", ""},
      {"!!checkpoint!! c !!checkpoint!! !!wake!! w !!wake!!", "w"},
      {"!!wake!!\xc2\xa0 spaced \t!!wake!!", "spaced"},
  };
  for (const auto& [text, directive] : cases) EXPECT_EQ(wake_directive(text), directive) << text;
}

// The park file name loses the slash ("../evil" becomes "..evil"), but the idle call still carries
// the id exactly as given.
TEST(WakeArm, AnIdThatIsNoFileNameParksUnderItsSanitisedNameButSendsItUnchanged) {
  auto env = TestHost(silent_core());
  wake_arm(env, "../evil", "s1", "!!wake!! go !!wake!!");
  EXPECT_EQ(env.state_writes[0].first, "state/wake/..evil.park");
  EXPECT_EQ(env.call_lines()[0], "api --adapter claude-kiv state idle ../evil --session-id s1");
}

// The wake reads the park with a bound: a directive the park cannot give back
// whole is refused when written, never swapped for the default at the wake.
TEST(WakeArm, ADirectiveOverTheParksBoundIsRefusedWithOneLineAndNoArm) {
  // The two sizes sit on either side of the bound: exactly WAKE_DIRECTIVE_MAX_BYTES is accepted
  // and one byte more is refused.
  for (const std::size_t size : {core::WAKE_DIRECTIVE_MAX_BYTES, core::WAKE_DIRECTIVE_MAX_BYTES + 1}) {
    SCOPED_TRACE(size);
    const std::string directive(size, 'd');
    auto env = TestHost(silent_core());
    wake_arm(env, "ep1", "s1", "!!wake!!" + directive + "!!wake!!");
    if (size > core::WAKE_DIRECTIVE_MAX_BYTES) {
      // A refused directive leaves no park and makes no core call, so nothing is half-armed.
      EXPECT_TRUE(env.state_writes.empty());
      EXPECT_TRUE(env.calls.empty());
      ASSERT_EQ(env.logs.size(), 1u);
      EXPECT_THAT(env.logs[0], HasSubstr("WAKE_ARM refused"));
      continue;
    }
    ASSERT_EQ(env.state_writes.size(), 1u);
    // An accepted directive produces the park write plus two calls: the idle state call and the
    // self-send.
    EXPECT_EQ(env.calls.size(), 2u);
    EXPECT_TRUE(env.logs.empty());
    // Round trip: write the parked bytes to a real temp dir and read them back through
    // core::read_state_file. This proves the bounded read returns a directive of maximum size
    // whole.
    testing::TempDir root("ckiv-wake-park");
    const auto& [rel, parked] = env.state_writes[0];
    ASSERT_TRUE(platform::write_file_atomic(root.path() + "/" + rel, parked));
    EXPECT_EQ(core::read_state_file(root.path(), rel).text, directive);
  }
}

// The arm is the only thing that clears the session: a lost one must be said.
TEST(WakeArm, ASelfSendThatFailedSaysOneLineAndLeavesTheWakeArmed) {
  // Each failed self-send run is paired with the reason text the log line must quote: trimmed
  // stderr in quotes, the signal, or a missing binary.
  const std::pair<CoreRun, std::string> cases[] = {
      {{CoreEnd::Exited, 1, "", "NOT_FOUND: ep1\n"}, R"("NOT_FOUND: ep1")"},
      {{CoreEnd::Signaled, 9, "", ""}, "kiv was killed by signal 9"},
      {{CoreEnd::NotFound, 0, "", ""}, "kiv not found on PATH"},
  };
  for (const auto& [run, why] : cases) {
    auto env = TestHost(silent_core()).with_run_of("send --from ep1 ep1", run);
    wake_arm(env, "ep1", "s1", "!!wake!! go on !!wake!!");
    // The park is kept and both calls are still made, so the armed wake stays in place for the
    // next /clear.
    EXPECT_EQ(env.state["state/wake/ep1.park"], "go on") << why;
    EXPECT_EQ(env.calls.size(), 2u) << why;
    EXPECT_THAT(env.logs, ElementsAre("claude-kiv hook: WAKE_ARM FAILED — the wake_arm self-send of \"ep1\" failed: " +
                                      why + "; no /clear follows, the armed wake waits for the next one"))
        << why;
  }
}

}  // namespace
}  // namespace ckiv::hook
