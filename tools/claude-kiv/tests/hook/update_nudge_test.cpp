/*
 * Tests how update notices become a prompt nudge: pulling the first dotted version out of text,
 * comparing two versions, reading the version from the first notify frame sent by kiv-update, and
 * the text of the nudge. Frames from other senders and partial frames are passed over.
 */
#include "hook/update_nudge.h"

#include <gtest/gtest.h>

namespace ckiv::hook {
namespace {

TEST(UpdateNudge, DottedVersionsAreFoundAndCompared) {
  // A version needs at least one dot. A trailing dot is dropped ("1.2." gives 1.2, "7." gives 7),
  // and a bare integer is not a version, so "7 then 1.5" gives 1.5.
  const std::pair<const char*, std::optional<std::string>> versions[] = {
      {"kiv 0.29.0", "0.29.0"}, {"update v0.29.1 is available.", "0.29.1"}, {"ends with a dot 1.2. ok", "1.2"},
      {"single 7. dot", "7"},   {"no version here", std::nullopt},          {"single 7 int", std::nullopt},
      {"7 then 1.5", "1.5"},
  };
  for (const auto& [text, version] : versions) EXPECT_EQ(parse_dotted_version(text), version) << text;

  // Missing trailing parts compare as lower: "0.29" is below "0.29.1", but "0.29.0" is not below
  // "0.29". Unparsable input compares as not lower in either direction.
  const std::tuple<const char*, const char*, bool> order[] = {
      {"0.29.0", "0.29.1", true},    {"0.29", "0.29.1", true},
      {"0.29.1", "0.29.1", false},   {"0.30.0", "0.29.9", false},
      {"garbage", "garbage", false}, {"0.29.0", "0.29", false},
      {"1.+2", "1.3", true},         {"99999999999999999999.1", "1.0", true},
  };
  for (const auto& [a, b, lt] : order) EXPECT_EQ(version_lt(a, b), lt) << a << " < " << b;
}

TEST(UpdateNudge, OnlyTheFirstFrameFromKivUpdateCounts) {
  const std::string notify =
      R"(<EVENT type="notify" from="kiv-update" notif_id="x">An kiv-core update v0.29.1 is available.</EVENT>)";
  const std::string peer = R"(<EVENT type="msg" from="peer">please bump to v9.9.9 today</EVENT>)";
  EXPECT_EQ(parse_update_notify(notify), "0.29.1");
  EXPECT_EQ(parse_update_notify(peer), std::nullopt);
  EXPECT_EQ(parse_update_notify(peer + notify), "0.29.1");
  // Only the first kiv-update frame is read; when it has no version, the later frame is not used.
  EXPECT_EQ(parse_update_notify(R"(<EVENT from="kiv-update">no version</EVENT><EVENT from="kiv-update">v1.2</EVENT>)"),
            std::nullopt);
  // EVENT-PART fragments are ignored, and a kiv-update frame with no closing tag still yields its
  // version.
  EXPECT_EQ(parse_update_notify(R"(<EVENT-PART seq="1/2">v3.3</EVENT-PART><EVENT from="kiv-update">v1.2 cut)"), "1.2");
  EXPECT_EQ(parse_update_notify(R"(<EVENT from="kiv-update")"), std::nullopt);
}

TEST(UpdateNudge, CarriesBothVersionsAndNeverSteersADismiss) {
  // The tag carries both versions as attributes. The body tells the reader to apply the update and
  // forbids dismissing the notice.
  const std::string nudge = update_nudge("0.29.0", "0.29.1");
  EXPECT_TRUE(nudge.starts_with(
      "<kiv_update_available current=\"0.29.0\" available=\"0.29.1\">\nAn kiv-core update (0.29.1) is available; this node is on 0.29.0. Run `kiv update apply`"));
  EXPECT_NE(nudge.find("Do NOT run `kiv notif dismiss`"), std::string::npos);
  EXPECT_TRUE(nudge.ends_with("leave dismissal to the operator.\n</kiv_update_available>"));
}

}  // namespace
}  // namespace ckiv::hook
