#pragma once
// Is the newest assistant record of a transcript the session-limit banner?

#include <string_view>

namespace ckiv::transcript {

// Over the transcript's text (whole, or a tail that holds the newest
// assistant record); the older lines are never parsed.
bool ends_in_session_limit_banner(std::string_view transcript_text);

}  // namespace ckiv::transcript
