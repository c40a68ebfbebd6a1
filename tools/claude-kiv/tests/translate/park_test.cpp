/*
 * Tests the message park. stub_for_envelope decides which envelopes are replaced by a short sender
 * stub, tag_attr reads attributes by whole name, and park_envelope writes each raw envelope as its
 * own private file under the endpoint's park directory. ParkFixture gives park_envelope a
 * ParkWorld with a temporary home, a frozen clock and a sequence counter, so file names are
 * predictable: the clock in ms, a dash, then the sequence padded to six digits. Later tests check
 * that existing names are never overwritten, that a failure still uses up a sequence number, and
 * that two writers with separate counters on one clock lose no envelope.
 */
#include "translate/park.h"

#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/state_paths.h"
#include "core/stub.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "translate/commands.h"

namespace ckiv::translate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StubForEnvelope, QualifyingEnvelopesGiveTheSenderStub) {
  // Types as varied as notify, alarm and an unknown one all give a stub. The sender is copied as
  // written, entities included, leading whitespace is skipped, and a second frame is ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<EVENT type="msg" from="a">a long body</EVENT>)", R"(<msg from="a"/>)"},
      {R"(<EVENT type="notify" from="kiv-update" notif_id="cafe:7" subnet="home">kiv-core v0.33.0 available</EVENT>)",
       R"(<msg from="kiv-update"/>)"},
      {R"(<EVENT type="user-msg" from="u1">x</EVENT>)", R"(<msg from="u1"/>)"},
      {R"(<EVENT type="alarm" from="clock">ring</EVENT>)", R"(<msg from="clock"/>)"},
      {R"(<EVENT type="brand-new" from="z">x</EVENT>)", R"(<msg from="z"/>)"},
      {R"(<EVENT type="msg" from="cli@node-7">x</EVENT>)", R"(<msg from="cli@node-7"/>)"},
      {R"(<EVENT type="msg" from="a" json="{&quot;note&quot;:1}">x</EVENT>)", R"(<msg from="a"/>)"},
      {" \n\t<EVENT type=\"msg\" from=\"a\">x</EVENT>", R"(<msg from="a"/>)"},
      {R"(<EVENT from="a&amp;b">x</EVENT>)", R"(<msg from="a&amp;b"/>)"},  // entities as they stand
      {R"(<EVENT type="msg" from="a">x</EVENT><EVENT from="b">y</EVENT>)", R"(<msg from="a"/>)"},
  };
  for (const auto& [envelope, stub] : cases) {
    EXPECT_EQ(stub_for_envelope(envelope), stub) << envelope;
    // Each stub must also pass core::is_msg_stub, which ties what this code produces to that
    // check.
    EXPECT_TRUE(core::is_msg_stub(stub)) << stub;
  }
}

TEST(StubForEnvelope, ASenderWithControlsIsParkedAndItsStubTypesNone) {
  // ESC, SOH, DEL, a C1 CSI: each typed as U+FFFD, never as a key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<EVENT type=\"msg\" from=\"a\x1b[2J\">x</EVENT>", "<msg from=\"a\xEF\xBF\xBD[2J\"/>"},
      {"<EVENT type=\"msg\" from=\"\x01"
       "b\x7f\">x</EVENT>",
       "<msg from=\"\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\"/>"},
      {"<EVENT type=\"msg\" from=\"a\xc2\x9b\">x</EVENT>", "<msg from=\"a\xEF\xBF\xBD\"/>"},
  };
  for (const auto& [envelope, stub] : cases) {
    EXPECT_EQ(stub_for_envelope(envelope), stub) << envelope;
    EXPECT_TRUE(core::is_msg_stub(stub)) << stub;
    // blank_controls leaves the stub unchanged, so the stub has no control bytes left to blank.
    EXPECT_EQ(blank_controls(stub, LineFeeds::Replaced), stub) << stub;
  }
}

TEST(StubForEnvelope, EnvelopesTypedInFull) {
  // None of these gets a stub: a sender that is missing, empty, holds a space or a <, or is cut
  // off; a blank or empty body; an unclosed frame; a look-alike attribute name; a tab after EVENT;
  // lower case; or no EVENT frame at all.
  for (std::string envelope : {
           R"(<EVENT type="msg">no sender</EVENT>)",
           R"(<EVENT type="file_drop" from="a" path="/tmp/x"></EVENT>)",
           R"(<EVENT type="notify" from="kiv-update">   </EVENT>)",
           R"(<EVENT type="msg" from="a">never closed)",
           "plain text",
           R"(<EVENT-PART seq="1/2" id="abcd1234">chunk</EVENT-PART>)",
           R"(<EVENT type="msg" from="a b">x</EVENT>)",
           R"(<EVENT type="msg" from="a<b">x</EVENT>)",
           R"(<EVENT type="msg" from="">x</EVENT>)",
           R"(<EVENT type="msg" xfrom="a">x</EVENT>)",
           R"(<EVENT type="msg" from="a")",
           "<EVENT\tfrom=\"a\">x</EVENT>",
           "<event from=\"a\">x</event>",
       }) {
    EXPECT_EQ(stub_for_envelope(envelope), std::nullopt) << envelope;
  }
}

// Names must match whole, so xfrom is passed over. An unterminated or unquoted value gives
// nullopt, while an empty quoted value is found as an empty string.
TEST(TagAttr, WholeNamesOnly) {
  EXPECT_EQ(tag_attr(R"(from="a")", "from"), "a");
  EXPECT_EQ(tag_attr(R"(type="msg" from="b")", "from"), "b");
  EXPECT_EQ(tag_attr(R"(xfrom="a" from="b")", "from"), "b");
  EXPECT_EQ(tag_attr(R"(xfrom="a")", "from"), std::nullopt);
  EXPECT_EQ(tag_attr(R"(from="unterminated)", "from"), std::nullopt);
  EXPECT_EQ(tag_attr(R"(from="")", "from"), "");
  EXPECT_EQ(tag_attr(R"(from=a)", "from"), std::nullopt);
}

TEST(ParkHome, HomeElseUserprofileEmptyMeansNone) {
  using platform::Environment;
  // HOME wins over USERPROFILE, and an empty HOME counts as no home rather than falling through to
  // USERPROFILE.
  EXPECT_EQ(platform::park_home(Environment({"HOME=/h", "USERPROFILE=/u"})), "/h");
  EXPECT_EQ(platform::park_home(Environment({"USERPROFILE=/u"})), "/u");
  EXPECT_EQ(platform::park_home(Environment({"HOME=", "USERPROFILE=/u"})), std::nullopt);
  EXPECT_EQ(platform::park_home(Environment({"USERPROFILE="})), std::nullopt);
  EXPECT_EQ(platform::park_home(Environment(std::vector<std::string>{})), std::nullopt);
}

// A throwaway home with a fixed clock and a counter of its own.
struct ParkFixture : ::testing::Test {
  ParkFixture() {
    // The lambdas read home and clock through this pointer. seq is handed over by pointer, so
    // tests read its count to see how many numbers were used.
    world = ParkWorld{[this] { return std::optional<std::string>(home); }, [this] { return clock; }, &seq};
  }
  // Gives home and the park directory back full owner permissions after a test took write access
  // away.
  ~ParkFixture() override {
    std::error_code ignored;
    std::filesystem::permissions(home, std::filesystem::perms::owner_all, ignored);
    std::filesystem::permissions(park_dir(), std::filesystem::perms::owner_all, ignored);
  }
  std::string park_dir(const std::string& id = "ep-1") const { return core::msg_park_dir(home, id); }
  std::vector<std::string> files(const std::string& id = "ep-1") const {
    auto names = platform::list_files(park_dir(id));
    std::sort(names.begin(), names.end());
    return names;
  }
  static unsigned mode(const std::string& path) {
    struct stat st {};
    // Returns only the permission bits, or 0 when stat fails.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testing::TempDir tmp{"ckiv-park"};
  std::string home = tmp.path();
  // The frozen clock in ms; every file name in these tests starts with it.
  std::uint64_t clock = 1'700'000'000'123ULL;
  std::atomic<std::uint64_t> seq{0};
  ParkWorld world;
};

TEST_F(ParkFixture, WritesTheEnvelopeVerbatimUnderItsNamePrivately) {
  const std::string envelope = "<EVENT type=\"msg\" from=\"a\">caf\xc3\xa9\r\n line</EVENT>";
  ASSERT_TRUE(park_envelope(std::string("ep-1"), envelope, world));
  ASSERT_TRUE(park_envelope(std::string("ep-1"), "second", world));
  // Each name is the clock, a dash and the sequence padded to six digits, so counters 0 and 1 give
  // -000000 and -000001.
  EXPECT_THAT(files(), ElementsAre("1700000000123-000000.park", "1700000000123-000001.park"));
  EXPECT_EQ(platform::read_file(park_dir() + "/1700000000123-000000.park"), envelope);
  // The park directory and the .kiv-claude directory are 0700, and each file is 0600.
  EXPECT_EQ(mode(park_dir()), 0700u);
  EXPECT_EQ(mode(home + "/.kiv-claude"), 0700u);
  EXPECT_EQ(mode(park_dir() + "/1700000000123-000000.park"), 0600u);
  EXPECT_EQ(seq.load(), 2u);
}

TEST_F(ParkFixture, EndpointIdIsMadeFileNameSafe) {
  ASSERT_TRUE(park_envelope(std::string("../evil"), "x", world));
  EXPECT_THAT(files("../evil"), ElementsAre("1700000000123-000000.park"));
  // The two dots and the slash of ../evil are each replaced by an underscore, giving ___evil, so
  // the directory stays inside msgpark.
  EXPECT_EQ(park_dir("../evil"), home + "/.kiv-claude/msgpark/___evil");
}

TEST_F(ParkFixture, NoEndpointOrNoHomeTouchesNothing) {
  // No endpoint, an empty endpoint or no home each fail before any directory is created and before
  // a sequence number is taken.
  const auto parked = park_envelope(std::nullopt, "x", world);
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error().why, "no endpoint id");
  EXPECT_FALSE(park_envelope(std::string(""), "x", world));
  world.home = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(park_envelope(std::string("ep-1"), "x", world));
  EXPECT_FALSE(std::filesystem::exists(home + "/.kiv-claude"));
  EXPECT_EQ(seq.load(), 0u);
}

TEST_F(ParkFixture, ATakenNameIsNeverReplaced) {
  // Another translate for the same endpoint already published this name, undrained.
  ASSERT_TRUE(platform::make_dirs(park_dir()));
  ASSERT_TRUE(platform::write_file_atomic(park_dir() + "/1700000000123-000000.park", "theirs"));
  ASSERT_TRUE(platform::write_file_atomic(park_dir() + "/1700000000123-000001.park", "theirs too"));
  // The names 000000 and 000001 are already taken, so the writer moves on to 000002. The counter
  // ends at 3 because each tried name uses up a number.
  ASSERT_TRUE(park_envelope(std::string("ep-1"), "mine", world));
  EXPECT_THAT(files(),
              ElementsAre("1700000000123-000000.park", "1700000000123-000001.park", "1700000000123-000002.park"));
  EXPECT_EQ(platform::read_file(park_dir() + "/1700000000123-000000.park"), "theirs");
  EXPECT_EQ(platform::read_file(park_dir() + "/1700000000123-000002.park"), "mine");
  EXPECT_EQ(seq.load(), 3u);
}

TEST_F(ParkFixture, AStaleTemporaryFileOfTheOldNamingIsLeftAlone) {
  ASSERT_TRUE(platform::make_dirs(park_dir()));
  const std::string stale = park_dir() + "/1700000000123-000000.park.tmp";
  ASSERT_TRUE(platform::write_file_atomic(stale, "half"));
  // A leftover .tmp file beside the target name neither blocks the write nor gets overwritten.
  ASSERT_TRUE(park_envelope(std::string("ep-1"), "whole", world));
  EXPECT_EQ(platform::read_file(stale), "half");
  EXPECT_EQ(platform::read_file(park_dir() + "/1700000000123-000000.park"), "whole");
}

// Root writes through directory modes by CAP_DAC_OVERRIDE. Capabilities belong
// to a thread, so `run` goes on a thread that has dropped it and meets the modes
// like any user, while the rest of the process keeps its own.
template <typename Run>
auto without_dac_override(Run run) {
  // run's result is carried out of the thread by reference, and the thread is joined before the
  // result is read.
  decltype(run()) result;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    EXPECT_EQ(::syscall(SYS_capget, &header, caps), 0);
    // Clears only the effective bit, in the first 32-bit word where CAP_DAC_OVERRIDE sits; the
    // permitted set is left as it was.
    caps[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    EXPECT_EQ(::syscall(SYS_capset, &header, caps), 0);
    result = run();
  }).join();
  return result;
}

TEST_F(ParkFixture, AnUnwritableParkFailsCleanlyAndUsesItsNumberUp) {
  ASSERT_TRUE(platform::make_dirs(park_dir()));
  // 0500 leaves the park directory readable but not writable, so creating the file fails.
  ASSERT_EQ(::chmod(park_dir().c_str(), 0500), 0);
  auto parked = without_dac_override([&] { return park_envelope(std::string("ep-1"), "x", world); });
  ASSERT_FALSE(parked);
  EXPECT_THAT(parked.error().why, ::testing::HasSubstr(park_dir()));
  // The failed attempt still took sequence number 0.
  EXPECT_EQ(seq.load(), 1u);
  ASSERT_EQ(::chmod(park_dir().c_str(), 0700), 0);
  // No partial or temporary file is left behind.
  EXPECT_THAT(files(), IsEmpty());
}

TEST_F(ParkFixture, AHomeThatIsAFileFails) {
  const std::string file_home = home + "/not-a-dir";
  // home is a regular file, so creating the park directories under it fails.
  ASSERT_TRUE(platform::write_file_atomic(file_home, ""));
  world.home = [file_home] { return std::optional<std::string>(file_home); };
  auto parked = park_envelope(std::string("ep-1"), "x", world);
  ASSERT_FALSE(parked);
  EXPECT_THAT(parked.error().why, ::testing::HasSubstr("cannot"));
  EXPECT_EQ(seq.load(), 1u);  // a number is used up once the file was named
}

TEST_F(ParkFixture, WritersSharingOneMillisecondAndOneCounterStartLoseNothing) {
  // Two processes' worth of writers: separate counters both starting at 0, one frozen clock.
  constexpr int PER_WRITER = 300;
  // Both ParkWorlds share the home and the frozen clock but have their own counters, both starting
  // at 0, so their first names collide.
  std::atomic<std::uint64_t> other_seq{0};
  ParkWorld other = world;
  other.seq = &other_seq;
  auto write = [](const ParkWorld& w, char tag) {
    for (int i = 0; i < PER_WRITER; ++i) {
      ASSERT_TRUE(park_envelope(std::string("ep-1"), std::string(1, tag) + std::to_string(i), w));
    }
  };
  std::thread a(write, world, 'a');
  std::thread b(write, other, 'b');
  a.join();
  b.join();
  auto names = files();
  ASSERT_EQ(names.size(), 2u * PER_WRITER);
  std::vector<std::string> a_bodies;
  std::set<std::string> bodies;
  for (const auto& name : names) {
    ASSERT_TRUE(name.ends_with(".park")) << name;
    auto body = *platform::read_file(park_dir() + "/" + name);
    bodies.insert(body);
    if (body[0] == 'a') a_bodies.push_back(body);
  }
  // All 600 files exist with distinct bodies, so a collision never replaced or lost an envelope.
  EXPECT_EQ(bodies.size(), 2u * PER_WRITER);
  // One writer's files still sort in the order it parked them.
  ASSERT_EQ(a_bodies.size(), static_cast<std::size_t>(PER_WRITER));
  // Sorted by name, writer a's bodies come out in the order they were written, so its names still
  // rise even where it skipped names that b took.
  for (int i = 0; i < PER_WRITER; ++i) EXPECT_EQ(a_bodies[static_cast<std::size_t>(i)], "a" + std::to_string(i));
}

}  // namespace
}  // namespace ckiv::translate
