/*
 * Turns the core's JSON digest of an endpoint's recent turns into a DigestView and makes the hold
 * and heal decisions from it. parse_digest_view reads only the first JSON value in the document.
 * It records whether any turn carries a CLI-issued session-limit banner, whether the latest turn
 * is an open interrupt or shows agent output, and the reset time named by the newest banner.
 * reset_wall_minutes and parse_utc_offset turn banner and offset text into numbers. limit_deadline
 * places the reset on today's or tomorrow's local clock, limit_hold gates it on the view, and
 * heal_decision combines view, latch and hold.
 */
#include "interrupt_watch/watch.h"

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "text/ascii.h"
#include "text/unicode.h"
#include "transcript/json_scan.h"
#include "transcript/session_limit_tail.h"

namespace ckiv::interrupt_watch {

namespace {

using nlohmann::json;

constexpr std::int64_t DAY = 86400;
// Seconds after the named reset before a hold ends.
constexpr std::int64_t GRACE = 60;
// The deadline must lie strictly under this many seconds ahead, that is at most 19800 s.
constexpr std::int64_t CEILING = 19801;  // 5 h 30 min and one second

// Null when the turn has no array under "entries"; callers then see neither a banner nor activity.
const json* entries_of(const json& turn) {
  const auto it = turn.find("entries");
  return it != turn.end() && it->is_array() ? &*it : nullptr;
}

bool is_marker_turn(const json& turn) {
  const auto input = turn.find("input");
  return input != turn.end() && input->is_string() && is_interrupt_marker(input->get_ref<const std::string&>());
}

// The turn's first banner text, if it carries one: only on an entry of
// Claude Code's own API-error turn, never in the agent's words.
const std::string* banner_of(const json& turn) {
  const json* entries = entries_of(turn);
  if (entries == nullptr) return nullptr;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto agent = entry.find("Agent");
    if (agent == entry.end() || !agent->is_object()) continue;
    const auto text = agent->find("text");
    const auto api_error = agent->find("api_error");
    // Only an api_error that is the boolean true counts; a missing flag, false, or a string "true"
    // does not.
    const bool from_cli = api_error != agent->end() && api_error->is_boolean() && api_error->get<bool>();
    if (text != agent->end() && text->is_string() && from_cli &&
        transcript::is_session_limit_text(text->get_ref<const std::string&>())) {
      return &text->get_ref<const std::string&>();
    }
  }
  return nullptr;
}

// Any object entry with an Agent or ToolSprint key counts as activity, whatever that entry holds.
bool shows_activity(const json& turn) {
  const json* entries = entries_of(turn);
  if (entries == nullptr) return false;
  for (const auto& entry : *entries) {
    if (entry.is_object() && (entry.contains("Agent") || entry.contains("ToolSprint"))) return true;
  }
  return false;
}

}  // namespace

bool is_interrupt_marker(std::string_view text) {
  return text::trim_white_space_start(text).starts_with("[Request interrupted by user");
}

std::optional<DigestView> parse_digest_view(std::string_view document) {
  // scan_json_value bounds the first value, so text that follows the object does not break the
  // parse.
  document = text::trim_white_space_start(document);
  const auto span = transcript::scan_json_value(document);
  if (!span) return std::nullopt;
  // Parsing without exceptions turns malformed JSON into a discarded value, which the is_object
  // check below rejects.
  const json doc = json::parse(document.substr(span->begin, span->end - span->begin), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto turns = doc.find("turns");
  // A missing or empty turns array gives no view at all, which heal_decision treats as leaving the
  // latch unchanged.
  if (turns == doc.end() || !turns->is_array() || turns->empty()) return std::nullopt;

  DigestView view;
  for (const auto& turn : *turns) {
    if (!turn.is_object()) continue;
    // Every turn is checked, so a banner in an older turn still marks the window.
    view.window_has_session_limit = view.window_has_session_limit || banner_of(turn) != nullptr;
  }
  const json& latest = turns->back();
  view.open_interrupt = latest.is_object() && is_marker_turn(latest);
  // A latest turn that is an interrupt marker or carries a banner never counts as active, even
  // when it has Agent entries.
  view.agent_active =
      latest.is_object() && !is_marker_turn(latest) && banner_of(latest) == nullptr && shows_activity(latest);
  // Walking from the newest turn makes the reset come from the latest banner. If that banner names
  // no readable time, reset_minutes stays empty and older banners are not tried.
  for (auto it = turns->rbegin(); it != turns->rend(); ++it) {
    if (!it->is_object()) continue;
    if (const std::string* banner = banner_of(*it)) {
      view.reset_minutes = reset_wall_minutes(*banner);
      break;
    }
  }
  return view;
}

std::optional<std::uint32_t> reset_wall_minutes(std::string_view text) {
  constexpr std::string_view RESETS = "resets ";
  const std::size_t at = text.find(RESETS);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = text.substr(at + RESETS.size());
  // Cutting at a second "resets " keeps only the first reset clause.
  piece = piece.substr(0, piece.find(RESETS));
  piece = text::trim_white_space_start(piece);
  std::size_t end = 0;
  // Reading stops at white space or '(', so "resets 7:50pm (zone)" yields "7:50pm".
  while (end < piece.size()) {
    const auto c = text::decode_utf8(piece, end);
    if ((c.valid && text::is_white_space(c.code)) || piece[end] == '(') break;
    end += c.len;
  }
  std::string clock(piece.substr(0, end));
  for (auto& c : clock) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool afternoon = false;
  if (clock.ends_with("pm")) {
    afternoon = true;
  } else if (!clock.ends_with("am")) {
    return std::nullopt;
  }
  clock.resize(clock.size() - 2);
  const std::size_t colon = clock.find(':');
  const auto hour = text::parse_unsigned<std::uint32_t>(std::string_view(clock).substr(0, colon));
  const auto minute = colon == std::string::npos
                          ? std::optional<std::uint32_t>(0)
                          : text::parse_unsigned<std::uint32_t>(std::string_view(clock).substr(colon + 1));
  // The hour must be 1 to 12 and the minute at most 59. "12am" maps to hour 0 and "12pm" stays 12;
  // "7pm" with no colon has minute 0 and gives 19*60 = 1140.
  if (!hour || !minute || *hour < 1 || *hour > 12 || *minute > 59) return std::nullopt;
  std::uint32_t h = *hour;
  if (h == 12)
    h = afternoon ? 12 : 0;
  else if (afternoon)
    h += 12;
  return h * 60 + *minute;
}

std::optional<std::int64_t> parse_utc_offset(std::string_view text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return std::nullopt;
  const std::int64_t sign = text.front() == '+' ? 1 : -1;
  std::string digits;
  // Every non-digit after the sign is dropped, so "+05:30" and "+0530" both give 5*3600 + 30*60 =
  // 19800.
  for (char c : text.substr(1)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() != 4) return std::nullopt;
  const std::int64_t hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const std::int64_t minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  // Offsets of 15 hours or more, or with a minute field of 60 or more, are refused.
  if (hours >= 15 || minutes >= 60) return std::nullopt;
  return sign * (hours * 3600 + minutes * 60);
}

// Example: reset 1190 (19:50) and offset -25200. At 19:00 local, today's reset is 50 minutes
// ahead, so the deadline is 3060 s away and is returned. At 20:00 local, tomorrow's reset is 23 h
// 50 min ahead, which is past the ceiling, so the result is empty.
std::optional<std::int64_t> limit_deadline(std::uint32_t reset_minutes, std::int64_t now, std::int64_t offset) {
  const std::int64_t local = now + offset;
  std::int64_t remainder = local % DAY;
  // % keeps the sign of a negative local time; adding DAY makes midnight the start of that day
  // rather than the next one.
  if (remainder < 0) remainder += DAY;
  const std::int64_t midnight = local - remainder;
  const std::int64_t today = midnight + static_cast<std::int64_t>(reset_minutes) * 60 - offset;
  for (const std::int64_t reset : {today, today + DAY}) {
    // A reset that passed less than GRACE seconds ago still counts as today's, because its
    // deadline is still ahead.
    if (reset + GRACE > now) {
      const std::int64_t deadline = reset + GRACE;
      if (deadline - now < CEILING) return deadline;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> limit_hold(const std::optional<DigestView>& view, std::uint64_t now,
                                       const std::optional<std::int64_t>& offset) {
  // There is no hold while the agent is active, when the window has no banner, or when the reset
  // time or the offset is unknown.
  if (!view || view->agent_active || !view->window_has_session_limit) return std::nullopt;
  if (!view->reset_minutes || !offset) return std::nullopt;
  const auto signed_now = static_cast<std::int64_t>(now);
  const auto deadline = limit_deadline(*view->reset_minutes, signed_now, *offset);
  if (!deadline || signed_now >= *deadline) return std::nullopt;
  return deadline;
}

// Returns (heal now, new latch). With no view the latch stays as it was. Activity, or having
// neither an open interrupt nor a banner, clears it. A hold defers the heal. Otherwise the latch
// is set and a heal fires only if the latch was not already set, so each stuck window heals once.
std::pair<bool, bool> heal_decision(const std::optional<DigestView>& view, bool latched, bool hold) {
  if (!view) return {false, latched};
  if (view->agent_active || (!view->open_interrupt && !view->window_has_session_limit)) return {false, false};
  if (hold) return {false, latched};
  return {!latched, true};
}

// One rule for both sides: the watcher must find the file the hook wrote.
std::string sid_carrier_path(std::string_view endpoint_id) { return core::sid_state_rel(endpoint_id); }

}  // namespace ckiv::interrupt_watch
