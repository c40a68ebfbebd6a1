/*
 * Plants each shared hostile-file case at the lock path and checks that FileLock::acquire still
 * takes the lock and leaves a regular file there. It checks that a second acquire fails as held
 * while the first lock is alive, and succeeds once that lock leaves scope. Where the case is a
 * symbolic link, it checks that the link's target keeps its contents.
 */
#include "platform/file_lock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace ckiv::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, AnyFileAtItsPathIsHealedAndTheLockTakenWithoutHarmingALinksTarget) {
  testing::TempDir temp{"ckiv-lock"};
  for (const auto& [kind, name] : testing::hostile_cases()) {
    SCOPED_TRACE(name);
    const auto path = temp.path() + "/" + name + "/e.lock";
    testing::make_hostile(path, kind, "good");
    {
      auto lock = FileLock::acquire(path, 50ms);
      ASSERT_TRUE(lock) << lock.error().said();
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // Held: a second holder waits out its time and is told so.
      const auto second = FileLock::acquire(path, 20ms);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, LockFailure::Kind::held);
    }
    EXPECT_TRUE(FileLock::acquire(path, 20ms)) << "released with its holder";
    if (kind == testing::Hostile::Symlink) {
      EXPECT_EQ(read_file(path + ".target"), "good");
    }
  }
}

}  // namespace
}  // namespace ckiv::platform
