/*
 * Tests the interrupt watcher's reading of a digest document, which is JSON turns followed by a
 * DIGEST line, into a DigestView. The view records three things: whether an interrupt marker is
 * still open, whether a session-limit banner holds the window, and whether the agent has been
 * active since. heal_decision turns a view and two flags into a pair of booleans. limit_hold and
 * limit_deadline turn the banner's reset time into a UTC deadline one minute past the reset. The
 * remaining tests cover the reset clock, UTC offsets, marker text and the sid carrier path.
 */
#include "interrupt_watch/watch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"

namespace ckiv::interrupt_watch {
namespace {

using nlohmann::json;

const std::string BANNER_750 = "You've hit your session limit · resets 7:50pm (America/Los_Angeles)";
const std::string BANNER_915 = "You've hit your session limit · resets 9:15pm (America/Los_Angeles)";

json agent(const std::string& text) { return {{"Agent", {{"text", text}, {"seq", 1}, {"ts", "t"}}}}; }
// The entry of Claude Code's own API-error turn.
json cli(const std::string& text) {
  // The api_error flag is what separates the CLI's own banner from an agent reply that uses the
  // same words.
  return {{"Agent", {{"text", text}, {"api_error", true}, {"seq", 1}, {"ts", "t"}}}};
}
json sprint() { return {{"ToolSprint", {{"tools", json::array({{{"name", "Bash"}, {"arg", "ls"}}})}, {"seq", 2}}}}; }
json echo_mirror() { return {{"Context", {{"kind", "echo_mirror"}, {"body", "b"}, {"ts", "t"}}}}; }
// A vector, not a json parameter: a braced single entry would be copied as the object itself
// by clang and wrapped in an array by GCC.
json turn(const std::string& input, const std::vector<json>& entries = {}) {
  return {{"input", input}, {"entries", entries}, {"partial", false}, {"input_seq", 1}};
}
const std::string MARKER = "[Request interrupted by user]";
const std::string PARKED = "<kivc_messages from=\"peer\">\nhi\n</kivc_messages>";

std::optional<DigestView> view_of(std::vector<json> turns) {
  // The DIGEST line after the JSON matches a real digest, and the parser must accept it.
  return parse_digest_view(json{{"turns", turns}}.dump() + "\nDIGEST: ep version=6");
}

TEST(Watch, NoViewForUnusableDocuments) {
  EXPECT_FALSE(parse_digest_view("not json"));
  // An empty turns array, a missing or non-array turns field, and text that is not JSON all give
  // no view.
  EXPECT_FALSE(parse_digest_view(R"({"turns":[]})"));
  EXPECT_FALSE(parse_digest_view(R"({"other":1})"));
  EXPECT_FALSE(parse_digest_view(R"({"turns":{}})"));
  EXPECT_FALSE(parse_digest_view(""));
}

TEST(Watch, ViewsOfStuckAndActiveWindows) {
  struct Case {
    const char* name;
    std::vector<json> turns;
    bool interrupt, limit, active;
  };
  // An interrupt stays open until later agent work such as a sprint or a reply. Parked messages or
  // an unanswered prompt close it without counting as activity, and an echo mirror is not
  // activity. Only api_error entries set the limit flag; a reply after the banner keeps the flag
  // but marks the agent active.
  const std::vector<Case> cases = {
      {"marker alone", {turn(MARKER)}, true, false, false},
      {"marker then work", {turn(MARKER), turn("go on", {sprint(), agent("done")})}, false, false, true},
      {"then a sprint alone", {turn(MARKER), turn("x", {sprint()})}, false, false, true},
      {"agent text before the interrupt",
       {turn("  [Request interrupted by user for tool use]", {agent("partial")})},
       true,
       false,
       false},
      {"marker then parked messages", {turn(MARKER), turn(PARKED), turn(PARKED)}, false, false, false},
      {"marker then a prompt not yet answered", {turn(MARKER), turn("next")}, false, false, false},
      {"echo mirror is no activity", {turn(PARKED, {agent("hi")}), turn(MARKER, {echo_mirror()})}, true, false, false},
      {"banner then parked",
       {turn("x", {cli(BANNER_750)}), turn(PARKED), turn(PARKED, {echo_mirror()})},
       false,
       true,
       false},
      {"work then the banner", {turn("x", {agent("a"), sprint(), cli(BANNER_750)})}, false, true, false},
      {"banner alone in a parked turn", {turn(PARKED, {cli(BANNER_750)})}, false, true, false},
      {"banner then recovery", {turn("x", {cli(BANNER_750)}), turn("y", {agent("back")})}, false, true, true},
      {"quiet window", {turn("hello", {agent("hi")})}, false, false, true},
      {"the banner's words in the agent's reply", {turn("x", {agent(BANNER_750)}), turn(PARKED)}, false, false, false},
      {"the agent's own words about a limit, then a prompt",
       {turn("search", {agent("You've hit your GitHub limit for search requests; I will retry later.")}), turn("next")},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    const auto view = view_of(c.turns);
    ASSERT_TRUE(view) << c.name;
    EXPECT_EQ(view->open_interrupt, c.interrupt) << c.name;
    EXPECT_EQ(view->window_has_session_limit, c.limit) << c.name;
    EXPECT_EQ(view->agent_active, c.active) << c.name;
  }
}

TEST(Watch, NewestBannerNamesTheReset) {
  const auto view = view_of({turn("a", {cli(BANNER_750)}), turn("b", {cli(BANNER_915)}), turn(PARKED)});
  ASSERT_TRUE(view);
  // The newest banner wins: 9:15pm is 21*60+15 = 1275 minutes.
  EXPECT_EQ(view->reset_minutes, 1275u);
}

TEST(Watch, HealDecisions) {
  // With no view, the second member of the pair equals the second argument. A stuck marker gives
  // (true, true) only when both flags are false.
  const std::optional<DigestView> none;
  EXPECT_EQ(heal_decision(none, true, false), std::make_pair(false, true));
  EXPECT_EQ(heal_decision(none, false, false), std::make_pair(false, false));
  const auto stuck = view_of({turn(MARKER)});
  EXPECT_EQ(heal_decision(stuck, false, false), std::make_pair(true, true));
  EXPECT_EQ(heal_decision(stuck, true, false), std::make_pair(false, true));
  EXPECT_EQ(heal_decision(stuck, true, true), std::make_pair(false, true));
  // A newer input is a new turn its own hook marked busy: the marker before it heals nothing, and re-arms.
  const auto answered = view_of({turn(MARKER), turn("next prompt")});
  // A marker followed by a newer input gives (false, false) for either value of the second
  // argument.
  EXPECT_EQ(heal_decision(answered, false, false), std::make_pair(false, false));
  EXPECT_EQ(heal_decision(answered, true, false), std::make_pair(false, false));
  const auto quiet = view_of({turn("hello", {agent("hi")})});
  EXPECT_EQ(heal_decision(quiet, true, false), std::make_pair(false, false));
  const auto recovered = view_of({turn("x", {cli(BANNER_750)}), turn("y", {agent("back")})});
  EXPECT_EQ(heal_decision(recovered, true, false), std::make_pair(false, false));
  EXPECT_EQ(heal_decision(recovered, false, false), std::make_pair(false, false));
}

// 2026-07-10 is a Friday; local time at offset -0700.
constexpr std::int64_t OFFSET = -25200;
std::int64_t local(int hour, int minute) {
  const std::int64_t midnight_local = 1783641600;  // 2026-07-10T00:00:00 as local seconds
  // Subtracting the offset turns local wall time into UTC seconds; for example local(18, 0) is the
  // midnight value + 64800 + 25200.
  return midnight_local + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 - OFFSET;
}

TEST(Watch, HoldsTheLimitWindowUntilResetPlusAMinute) {
  const auto view = view_of({turn("x", {cli(BANNER_750)}), turn(PARKED)});
  const auto at_six = static_cast<std::uint64_t>(local(18, 0));
  const auto held = limit_hold(view, at_six, OFFSET);
  ASSERT_TRUE(held);
  // The reset at 7:50pm plus one minute of grace gives 19:51.
  EXPECT_EQ(*held, local(19, 51));
  // While the hold applies, the third argument is true and the stuck marker is not healed.
  EXPECT_EQ(heal_decision(view, false, true), std::make_pair(false, false));
  EXPECT_EQ(heal_decision(view, true, true), std::make_pair(false, true));
  const auto after = static_cast<std::uint64_t>(*held + 10);
  // Ten seconds after the deadline, the hold is gone and the marker heals again.
  EXPECT_FALSE(limit_hold(view, after, OFFSET));
  EXPECT_EQ(heal_decision(view, false, false), std::make_pair(true, true));

  // No hold is given without a UTC offset, after a recovery, for a banner that names no reset
  // time, or when there is no banner.
  EXPECT_FALSE(limit_hold(view, at_six, std::nullopt));
  EXPECT_FALSE(limit_hold(view_of({turn("x", {cli(BANNER_750)}), turn("y", {agent("back")})}), at_six, OFFSET));
  EXPECT_FALSE(limit_hold(view_of({turn("x", {cli("You've hit your session limit")})}), at_six, OFFSET));
  EXPECT_FALSE(limit_hold(view_of({turn(MARKER)}), at_six, OFFSET));
}

TEST(Watch, Deadlines) {
  EXPECT_EQ(limit_deadline(19 * 60 + 50, local(18, 10), OFFSET), local(19, 51));
  // A reset of 4:20am seen at 23:55 falls on the next day, at 28:21 counted from this midnight.
  EXPECT_EQ(limit_deadline(4 * 60 + 20, local(23, 55), OFFSET), local(24 + 4, 21));
  // 20:10 is already past 19:51, and a reset nearly ten hours ahead at 10:00 is not accepted
  // either.
  EXPECT_FALSE(limit_deadline(19 * 60 + 50, local(20, 10), OFFSET));
  EXPECT_FALSE(limit_deadline(19 * 60 + 50, local(10, 0), OFFSET));
  // At 19:50:59 the time is still within the grace minute, so the deadline stays at 19:51.
  EXPECT_EQ(limit_deadline(19 * 60 + 50, local(19, 50) + 59, OFFSET), local(19, 51));  // within the grace minute
}

TEST(Watch, ResetClockAndOffsets) {
  // Results are minutes after local midnight: 7:50pm is 1190, 12:05am is 5 and 12:30pm is 750. The
  // 24-hour form, hour 13, minute 75, a missing hour and hour 0 are all rejected.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> clocks = {
      {"resets 7:50pm (America/Los_Angeles)", 1190},
      {"x resets 4:20am", 260},
      {"resets 11am", 660},
      {"resets 12:05am", 5},
      {"resets 12:30pm", 750},
      {"resets  7:50PM(UTC)", 1190},
      {"no reset named", std::nullopt},
      {"resets soon", std::nullopt},
      {"resets 19:50", std::nullopt},
      {"resets 13pm", std::nullopt},
      {"resets 7:75pm", std::nullopt},
      {"resets :30pm", std::nullopt},
      {"resets 0am", std::nullopt}};
  for (const auto& [text, minutes] : clocks) EXPECT_EQ(reset_wall_minutes(text), minutes) << text;

  EXPECT_EQ(parse_utc_offset("-0700"), -25200);
  // +05:30 is 5*3600 + 30*60 = 19800. A sign is required, and 15 hours or minute 60 are rejected.
  EXPECT_EQ(parse_utc_offset("+05:30"), 19800);
  EXPECT_FALSE(parse_utc_offset("0700"));
  EXPECT_FALSE(parse_utc_offset("+7"));
  EXPECT_FALSE(parse_utc_offset("+1500"));
  EXPECT_FALSE(parse_utc_offset("+0060"));
  EXPECT_FALSE(parse_utc_offset(""));
}

TEST(Watch, Markers) {
  // The marker must start the text after leading whitespace, and the "for tool use" form also
  // counts.
  EXPECT_TRUE(is_interrupt_marker("[Request interrupted by user]"));
  EXPECT_TRUE(is_interrupt_marker("[Request interrupted by user for tool use]"));
  EXPECT_TRUE(is_interrupt_marker("  [Request interrupted by user]"));
  EXPECT_FALSE(is_interrupt_marker("he said [Request interrupted by user]"));
  EXPECT_FALSE(is_interrupt_marker("please continue"));
  EXPECT_FALSE(is_interrupt_marker(""));
}

TEST(Watch, CarrierPathIsTheHooks) {
  EXPECT_EQ(sid_carrier_path("agentA"), "state/session/agentA.sid");
  // Characters outside the kept set are removed, so "a b@(c)/d" becomes "abcd". The path must
  // always match core::sid_state_rel.
  EXPECT_EQ(sid_carrier_path("a b@(c)/d"), "state/session/abcd.sid");
  for (std::string_view id : {"ep-1", "../x", "a.b_c", "é"}) EXPECT_EQ(sid_carrier_path(id), core::sid_state_rel(id));
}

}  // namespace
}  // namespace ckiv::interrupt_watch
