/*
 * Tests the naming and listing of parked message files, and the notices put in place of messages
 * that were set aside. A park name joins a 13-digit zero-padded first number and a 6-digit second
 * number, so plain string order follows arrival order. Writers use temporary names that the
 * listing skips, and these count as abandoned only after PARK_LEFTOVER_AGE. The set-aside
 * envelopes are checked through render_frames, which gives the text the session sees.
 */
#include "core/park.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/frames.h"

namespace ckiv::core {
namespace {

using namespace std::chrono_literals;

TEST(ParkFileName, PaddedAndInArrivalOrder) {
  // Numbers wider than their padding are written in full: 10^13 takes 14 digits and 1234567 takes
  // 7.
  EXPECT_EQ(park_file_name(1, 2), "0000000000001-000002.park");
  const std::vector<std::string> names = {park_file_name(999, 5), park_file_name(1000, 0), park_file_name(1000, 1),
                                          park_file_name(1000, 10), park_file_name(10'000'000'000'000ULL, 0)};
  // The 14-digit name still sorts last because it starts with 1 while the padded names start with
  // 0.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.back(), "10000000000000-000000.park");
  EXPECT_EQ(park_file_name(0, 1'234'567), "0000000000000-1234567.park");
}

TEST(ParkNames, OnlyCompleteFilesInArrivalOrder) {
  const std::string first = park_file_name(1000, 0);
  const std::string second = park_file_name(1000, 1);
  // Temporaries from park_tmp_pattern, the ".tmp" suffix form and files without the park shape are
  // dropped. The rest come back sorted whatever the input order.
  EXPECT_THAT(parked_in_order({second, park_tmp_pattern(first), "notes.txt", first, second + ".tmp"}),
              ::testing::ElementsAre(first, second));
}

TEST(ParkNames, OnlyAWritersTemporaryLeftForMinutesIsAbandoned) {
  const std::string name = park_file_name(1000, 7);
  struct Case {
    std::string name;
    std::chrono::nanoseconds age;
    bool abandoned;
  };
  // Only a full park name followed by one random part and ".tmp", or by ".tmp" directly,
  // qualifies. An extra part, a suffix after ".tmp", or a missing park name does not. The age must
  // reach PARK_LEFTOVER_AGE; one second less is not abandoned.
  const Case cases[] = {
      {name + ".aB3xY9.tmp", PARK_LEFTOVER_AGE, true},
      {name + ".tmp", 1h, true},  // the older naming
      {name + ".aB3xY9.tmp", PARK_LEFTOVER_AGE - 1s, false},
      {name, 1h, false},
      {"notes.tmp", 1h, false},
      {".park.aB3xY9.tmp", 1h, false},
      {name + ".aB3xY9.old.tmp", 1h, false},
      {name + ".aB3xY9.tmp.keep", 1h, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_abandoned_park_temporary(c.name, c.age), c.abandoned) << c.name;
}

TEST(ParkSetAside, TheStandInNamesSenderSizeAndPlaceAndRendersAsTheirs) {
  // The inputs are the message head, a size of 1 GiB, a limit of 4096 and a path holding & and <.
  // The path appears in the notice as given.
  const std::string rendered =
      render_frames(set_aside_envelope(R"(  <EVENT type="msg" from="peer-a" id="9">)", 1'073'741'824, 4096,
                                       "/h/a&b/<x>/set-aside/0000000000001-000000.park"));
  // The head's from attribute becomes the envelope's from, so the notice renders as if that peer
  // had sent it.
  EXPECT_THAT(rendered, ::testing::StartsWith("<kivc_messages from=\"peer-a\">\n"));
  EXPECT_THAT(rendered, ::testing::HasSubstr("from peer-a of 1073741824 bytes"));
  EXPECT_THAT(rendered, ::testing::HasSubstr("(4096 bytes at most)"));
  EXPECT_THAT(rendered, ::testing::HasSubstr("as /h/a&b/<x>/set-aside/0000000000001-000000.park — read it"));

  // No opening tag within the head: no sender to name, still a notice.
  for (const std::string head : {"garbage", R"(<EVENT type="msg" from="a")", R"(<EVENT from="">)"}) {
    // An unclosed tag and an empty from both count as no sender, and the notice still gives the
    // size.
    const std::string notice = render_frames(set_aside_envelope(head, 10, 5, "/p"));
    EXPECT_THAT(notice, ::testing::StartsWith("<kivc_messages>\nclaude-kiv: a message of 10 bytes")) << head;
  }
}

TEST(ParkSetAside, TheStandInOfAnUnreadableEntrySaysWhyAndWhereAndNamesNoSender) {
  // The reason goes inside parentheses and the envelope carries no from attribute.
  EXPECT_EQ(render_frames(unreadable_envelope("a FIFO", "/h/a&b/<x>/set-aside/0000000000001-000000.park")),
            "<kivc_messages>\nclaude-kiv: a parked message could not be read (it is a FIFO), so it was set aside as "
            "/h/a&b/<x>/set-aside/0000000000001-000000.park — its sender and text are unknown.\n</kivc_messages>");
}

}  // namespace
}  // namespace ckiv::core
