#include "hook/checkpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_host.h"

namespace ckiv::hook {
namespace {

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

TEST(WakeMarkers, DirectiveIsBetweenTheFirstPairOfOneMarker) {
  EXPECT_TRUE(has_wake_marker("delta ... !!wake!!"));
  EXPECT_TRUE(has_wake_marker("!!checkpoint!! wake !!checkpoint!!"));
  EXPECT_FALSE(has_wake_marker("an ordinary commune delta"));
  EXPECT_FALSE(has_wake_marker(""));
  EXPECT_FALSE(has_wake_marker("!!WAKE!!"));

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

TEST(WakeArm, AnIdThatIsNoFileNameParksUnderItsSanitisedNameButSendsItUnchanged) {
  auto env = TestHost(silent_core());
  wake_arm(env, "../evil", "s1", "!!wake!! go !!wake!!");
  EXPECT_EQ(env.state_writes[0].first, "state/wake/..evil.park");
  EXPECT_EQ(env.call_lines()[0], "api --adapter claude-kiv state idle ../evil --session-id s1");
}

}  // namespace
}  // namespace ckiv::hook
