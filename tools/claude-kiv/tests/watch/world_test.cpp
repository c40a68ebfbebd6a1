/*
 * Tests the production world built by production_world. One test checks that a session's
 * transcript is found only under the home folder the environment selects. Another checks that
 * state written through the world ends up owner-only, whatever mode the file had before.
 */
#include "watch/world.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/state_paths.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "watch/transcript_lines.h"

namespace ckiv::watch {
namespace {

// The watcher finds a session's transcript under the home digest uses: HOME
// when it is set, even empty (then the working folder's .claude), else USERPROFILE.
TEST(WatchWorld, LooksForTheTranscriptUnderTheOneHome) {
  // The transcript exists only under u, so any case that resolves home to h or to the working
  // folder must miss it.
  const ckiv::testing::TempDir dir("world");
  const std::string u = dir.path() + "/u";
  const std::string h = dir.path() + "/h";
  std::filesystem::create_directories(u + "/.claude/projects/p");
  ASSERT_TRUE(platform::write_file_atomic(u + "/.claude/projects/p/s-1.jsonl", testing::user("go")));
  struct Case {
    std::vector<std::string> env;
    std::optional<std::string> missed_in;  // absent: found
  };
  const std::vector<Case> cases = {
      {{"USERPROFILE=" + u}, std::nullopt},
      {{"HOME=" + h, "USERPROFILE=" + u}, h + "/.claude/projects"},
      {{"HOME=", "USERPROFILE=" + u}, ".claude/projects"},
  };
  // Each case builds a fresh world whose environment holds only that case's variables.
  for (const auto& [env, missed_in] : cases) {
    WorldOptions options;
    options.env = platform::Environment(env);
    const auto world = production_world(std::move(options));
    const auto document = world.document("s-1");
    if (!missed_in) {
      // The last variable, USERPROFILE, labels a failed expectation.
      EXPECT_TRUE(document) << env.back();
    } else {
      ASSERT_FALSE(document) << env.front();
      // A miss carries NoTranscript, whose where is the projects folder that was searched: under h
      // when HOME is set, or the relative ".claude/projects" when HOME is empty.
      EXPECT_EQ(std::get<NoTranscript>(document.error()).where, *missed_in) << env.front();
    }
  }
}

TEST(WatchWorld, TheLatchIsWrittenPrivateWhateverModeAnOlderOneHad) {
  const ckiv::testing::TempDir dir("world");
  WorldOptions options;
  options.env = platform::Environment({"HOME=" + dir.path()});
  const auto world = production_world(std::move(options));
  const std::string rel = core::watch_latch_rel("ep-1");
  const std::string path = core::state_root(dir.path()) + "/" + rel;
  // A mode of 0 also covers a file that no one, not even its owner, may read or write.
  for (const unsigned old_mode : {0644u, 0666u, 0u}) {
    // Rewriting the latch each round restores its file before the next mode is forced onto it.
    ASSERT_TRUE(platform::write_file_atomic(path, "s-0"));
    ASSERT_EQ(::chmod(path.c_str(), old_mode), 0);
    ASSERT_TRUE(world.write_state(rel, "s-1"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << old_mode;
  }
}

}  // namespace
}  // namespace ckiv::watch
