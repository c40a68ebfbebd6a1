// The production host's park lock: from the drain to the commit one hook
// holds an endpoint's park; another waits for it or drains nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/park.h"
#include "core/state_paths.h"
#include "e2e/harness.h"
#include "hook/delivery.h"
#include "hook/events/handlers.h"
#include "hook/host_policy.h"
#include "hook/production_host.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace ckiv::e2e {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Bundles a ProductionHost with its own captured output and error streams. The last option is how
// long a park lock is waited for, so two Hooks over one sandbox behave like two hook processes
// competing for one endpoint's park. `out` and `err` are declared above `host` so they are built
// before the host takes references to them.
struct Hook {
  Hook(const Sandbox& box, std::chrono::milliseconds wait)
      : host(out, err, hook::hook_policy(),
             hook::ProductionOptions{box.kiv_path(), hook::CORE_TIME_LIMIT, hook::CORE_OUTPUT_CAP, box.environment(),
                                     hook::CORE_RUN_BUDGET, wait}) {}
  std::ostringstream out;
  std::ostringstream err;
  hook::ProductionHost host;
};

// The first drain holds ep-1's park lock until it commits. The second drain waits 50 ms, takes
// nothing, and logs that the lock was held past that wait. Its commit removes nothing, because it
// drained nothing.
TEST(ParkLock, ASecondDrainTakesNothingWhileTheFirstIsUncommitted) {
  Sandbox box;
  const std::string dir = core::msg_park_dir(box.home(), "ep-1");
  ASSERT_TRUE(platform::write_file_atomic(dir + "/0000000000001-000000.park", "one"));

  Hook first(box, std::chrono::milliseconds(50));
  Hook second(box, std::chrono::milliseconds(50));
  EXPECT_THAT(first.host.park_drain("ep-1"), ElementsAre("one"));
  EXPECT_THAT(second.host.park_drain("ep-1"), IsEmpty());
  EXPECT_THAT(second.err.str(),
              HasSubstr("msg park of \"ep-1\" could not be locked — another holder kept its lock past 50 ms"));
  second.host.park_commit("ep-1");  // took nothing, removes nothing

  // "two" is parked while the first hook still holds the lock, so it was not part of that drain
  // and its commit must leave it for the next drainer.
  ASSERT_TRUE(platform::write_file_atomic(dir + "/0000000000002-000001.park", "two"));
  first.host.park_commit("ep-1");
  EXPECT_THAT(second.host.park_drain("ep-1"), ElementsAre("two")) << "the lock is free after the commit";
  second.host.park_release("ep-1");
  EXPECT_THAT(first.host.park_drain("ep-1"), ElementsAre("two")) << "a released drain stays parked";
}

// Non-empty folders stand at both the park lock's and the digest lock's paths, yet draining and
// the tag-scan lock succeed with nothing logged. A lock whose parent path is a regular file fails
// as an open error, and never with the wording used for a timed-out wait.
TEST(ParkLock, AFolderAtALocksPathIsHealedAndALockThatCannotBeMadeIsSaidAsSuch) {
  Sandbox box;
  const std::string dir = core::msg_park_dir(box.home(), "ep-1");
  ASSERT_TRUE(platform::write_file_atomic(dir + "/0000000000001-000000.park", "one"));
  ASSERT_TRUE(platform::make_dirs(core::park_lock_path(dir) + "/inside"));
  ASSERT_TRUE(platform::make_dirs(box.home() + "/.kiv-claude/" + core::digest_lock_rel("ep-1")));
  {
    Hook hook(box, std::chrono::milliseconds(50));
    EXPECT_THAT(hook.host.park_drain("ep-1"), ElementsAre("one"));
    EXPECT_TRUE(hook.host.lock_tag_scan("ep-1"));
    EXPECT_EQ(hook.err.str(), "");
  }
  // A lock whose folder is a file cannot be made: said as such, never as a wait.
  ASSERT_TRUE(platform::write_file_atomic(box.home() + "/.kiv-claude/state/gate", "not a folder"));
  const auto gate = platform::FileLock::acquire(box.home() + "/.kiv-claude/" + core::gate_lock_rel("ep-1"),
                                                std::chrono::milliseconds(50));
  ASSERT_FALSE(gate);
  EXPECT_THAT(gate.error().said(), AllOf(HasSubstr("its lock file could not be opened ("), Not(HasSubstr("past"))));
}

// A drain willing to wait 5 s gets the lock once the holder commits. It sees only what remains:
// "one" was committed away, and "two" arrived while the lock was held.
TEST(ParkLock, AWaitingDrainGetsWhatTheHolderLeft) {
  Sandbox box;
  const std::string dir = core::msg_park_dir(box.home(), "ep-1");
  ASSERT_TRUE(platform::write_file_atomic(dir + "/0000000000001-000000.park", "one"));
  Hook first(box, std::chrono::milliseconds(50));
  ASSERT_THAT(first.host.park_drain("ep-1"), ElementsAre("one"));

  std::vector<std::string> got;
  std::thread waiter([&] {
    Hook second(box, std::chrono::seconds(5));
    got = second.host.park_drain("ep-1");
  });
  // Gives the waiter time to reach the held lock, so the test exercises a drain that waits rather
  // than one starting after the commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(platform::write_file_atomic(dir + "/0000000000002-000001.park", "two"));
  first.host.park_commit("ep-1");
  waiter.join();
  EXPECT_THAT(got, ElementsAre("two"));
}

// While another hook holds the park, a prompt of a stub msg tag cannot drain within 50 ms. Its
// answer opens with the note that messages are on their way, never claims they already arrived,
// and leaves the parked entry in place.
TEST(ParkLock, AStubTurnLockedOutOfItsParkSaysItsMessagesAreOnTheirWay) {
  Sandbox box;
  box.set_env("KIV_ENDPOINT_ID", "ep-1");
  box.write_home(".kiv-claude/state/session/ep-1.sid", "s-1");
  const std::string dir = core::msg_park_dir(box.home(), "ep-1");
  ASSERT_TRUE(
      platform::write_file_atomic(dir + "/0000000000001-000000.park", R"(<EVENT type="msg" from="a">one</EVENT>)"));
  Hook holder(box, std::chrono::milliseconds(50));
  ASSERT_THAT(holder.host.park_drain("ep-1"), ElementsAre(HasSubstr("one")));

  Hook turn(box, std::chrono::milliseconds(50));
  hook::on_user_prompt_submit(turn.host, {{"session_id", "s-1"}, {"prompt", "<msg from=\"a\"/>"}});
  turn.host.emit_flushed();
  EXPECT_THAT(turn.out.str(), ::testing::StartsWith(hook::stub_note_on_their_way()));
  EXPECT_THAT(turn.out.str(), ::testing::Not(HasSubstr("already arrived")));
  EXPECT_THAT(platform::list_files(dir), ElementsAre("0000000000001-000000.park"));
}

// A missing park folder and a regular file at the park's path both drain nothing. The commit
// leaves that file's content unchanged, and neither case logs anything.
TEST(ParkLock, NoParkDirectoryOrAFileInItsPlaceDrainsNothing) {
  Sandbox box;
  Hook hook(box, std::chrono::milliseconds(50));
  EXPECT_THAT(hook.host.park_drain("ep-none"), IsEmpty());
  box.write_home(".kiv-claude/msgpark/ep-file", "not a directory");
  EXPECT_THAT(hook.host.park_drain("ep-file"), IsEmpty());
  hook.host.park_commit("ep-file");
  EXPECT_EQ(platform::read_file(box.home() + "/.kiv-claude/msgpark/ep-file"), "not a directory");
  EXPECT_EQ(hook.err.str(), "");
}

// `emit_flushed` answers true while the output stream accepts data and false once its badbit is
// set.
TEST(ParkLock, EmitFlushedReportsAStreamThatRefused) {
  Sandbox box;
  Hook hook(box, std::chrono::milliseconds(50));
  hook.host.emit("answer");
  EXPECT_TRUE(hook.host.emit_flushed());
  hook.out.setstate(std::ios::badbit);
  EXPECT_FALSE(hook.host.emit_flushed());
}

}  // namespace
}  // namespace ckiv::e2e
