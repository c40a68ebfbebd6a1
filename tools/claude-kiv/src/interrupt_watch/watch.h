#pragma once
// Deciding when a stalled endpoint may be marked idle again, from the core's
// digest of its latest turns: at once after a user interrupt that no input has
// followed yet, and after a session-limit banner not before the reset it names
// plus 60 seconds; once per stuck window.
// Pure decisions; the driver pulls the digest, keeps the latch per endpoint
// and performs the heal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ckiv::interrupt_watch {

struct DigestView {
  // The latest turn's input is an interrupt marker: no input followed it. A
  // newer input is a new turn, marked busy by its own hook.
  bool open_interrupt = false;
  bool window_has_session_limit = false;       // some turn carries the session-limit banner
  bool agent_active = false;                   // the latest turn shows the agent producing output
  std::optional<std::uint32_t> reset_minutes;  // the newest banner's reset, minutes after local midnight
  bool operator==(const DigestView&) const = default;
};

// The core's digest document (one JSON object, anything after it ignored).
// A banner counts only on an Agent entry marked "api_error": true.
std::optional<DigestView> parse_digest_view(std::string_view document);

// "[Request interrupted by user", after leading white space.
bool is_interrupt_marker(std::string_view text);

// "7:50pm" after the first "resets " -> 1190.
std::optional<std::uint32_t> reset_wall_minutes(std::string_view text);

// "-0700" or "+05:30" -> signed seconds east of UTC; the sign is required.
std::optional<std::int64_t> parse_utc_offset(std::string_view text);

// Today's or tomorrow's reset plus 60 s, when it lies at most 5 h 30 min ahead.
std::optional<std::int64_t> limit_deadline(std::uint32_t reset_minutes, std::int64_t now, std::int64_t offset);

// The deadline while a session-limit window must still be held.
std::optional<std::int64_t> limit_hold(const std::optional<DigestView>& view, std::uint64_t now,
                                       const std::optional<std::int64_t>& offset);

// (heal now, new latch).
std::pair<bool, bool> heal_decision(const std::optional<DigestView>& view, bool latched, bool hold);

// Where the hook keeps the endpoint's session id, relative to the state root.
std::string sid_carrier_path(std::string_view endpoint_id);

}  // namespace ckiv::interrupt_watch
