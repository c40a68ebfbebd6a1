#pragma once

#include <string_view>

namespace ckiv::interrupt_watch {

// Claude Code's synthetic banner when the account's session limit is hit.
bool is_session_limit_text(std::string_view text);

}  // namespace ckiv::interrupt_watch
