/*
 * Tests the builders of state file paths relative to the state root, and the id sanitizer they
 * share. Each builder places the sanitized id between a fixed folder and an extension.
 */
#include "core/state_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ckiv::core {
namespace {

TEST(StatePaths, ShapeAndSanitize) {
  // Sanitizing drops separators, colons, spaces and non-ASCII bytes outright rather than replacing
  // them, so "../evil" becomes "..evil". Letters, digits, dots, dashes and underscores are kept.
  EXPECT_EQ(sid_state_rel("ball-b"), "state/session/ball-b.sid");
  EXPECT_EQ(sid_state_rel("cc_1.x"), "state/session/cc_1.x.sid");
  EXPECT_EQ(sid_state_rel("../evil"), "state/session/..evil.sid");
  EXPECT_EQ(sid_state_rel("a/b\\c"), "state/session/abc.sid");
  EXPECT_EQ(worker_state_rel("agent-7"), "state/worker/agent-7.wid");
  EXPECT_EQ(wake_park_rel("cc-1"), "state/wake/cc-1.park");
  EXPECT_EQ(digest_cursor_rel("cc-1"), "state/digest/cc-1.pos");
  EXPECT_EQ(sanitize_state_id("C:\\x y:z\xc3\xa9—!"), "Cxyz");
}

TEST(StatePaths, HostileIdsNeverLeaveTheirFolder) {
  // Every id here, including empty, NUL-bearing and encoded forms, must give a name inside its
  // folder. That name must hold no separator, colon or NUL, must not be exactly "..", and may hold
  // only ASCII bytes.
  const std::vector<std::string> hostile = {
      "",
      ".",
      "..",
      "../..",
      "..\\..\\x",
      "/etc/passwd",
      "a/../../b",
      "\\\\server\\share",
      std::string("a\0/b", 4),
      "\xe2\x80\xa4\xe2\x80\xa4/x",  // one-dot leaders
      "%2e%2e%2fx",
      "\xff\xfe../",
      "C:..\\x",
      "~/x",
  };
  using PathOf = std::string (*)(std::string_view);
  const std::vector<std::pair<PathOf, std::pair<std::string, std::string>>> builders = {
      {sid_state_rel, {"state/session/", ".sid"}},   {worker_state_rel, {"state/worker/", ".wid"}},
      {wake_park_rel, {"state/wake/", ".park"}},     {digest_cursor_rel, {"state/digest/", ".pos"}},
      {watch_latch_rel, {"state/watch/", ".latch"}}, {watch_lock_rel, {"state/watch/", ".lock"}},
  };
  for (const auto& id : hostile) {
    for (const auto& [build, shape] : builders) {
      const std::string path = build(id);
      const auto& [folder, extension] = shape;
      ASSERT_TRUE(path.starts_with(folder) && path.ends_with(extension)) << path;
      const std::string name = path.substr(folder.size());
      // Length 4 keeps the NUL in the set of characters searched for.
      EXPECT_EQ(name.find_first_of(std::string("/\\:\0", 4)), std::string::npos) << path;
      EXPECT_NE(name, "..");
      for (unsigned char c : name) EXPECT_LT(c, 0x80) << path;
    }
  }
}

}  // namespace
}  // namespace ckiv::core
