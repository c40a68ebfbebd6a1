#pragma once
// Claude Code's session-limit banner, and whether the newest assistant
// record of a transcript is it.

#include <optional>
#include <string_view>

namespace ckiv::transcript {

// Claude Code's synthetic banner when one of the account's usage limits is
// hit: "You've hit your <kind> limit · resets …" (session, 5-hour, weekly…).
// Only on a record Claude Code marks as an API error is it the banner: the
// same words in the agent's own reply are its work.
bool is_session_limit_text(std::string_view text);

// The verdict of one transcript line: whether it is the session-limit
// banner when it is an assistant record; absent for any other line.
std::optional<bool> session_limit_verdict(std::string_view line);

// Over the transcript's text (whole, or a tail that holds the newest
// assistant record); the older lines are never parsed.
bool ends_in_session_limit_banner(std::string_view transcript_text);

}  // namespace ckiv::transcript
