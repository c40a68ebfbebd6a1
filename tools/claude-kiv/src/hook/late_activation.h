#pragma once
// Late activation: a session that was running before the adapter became
// active never ran SessionStart here. Its first prompt seeds it once and
// tells the model what it must pass by hand; "ready" and "live" get the
// exact bring-up commands.

#include <string>
#include <string_view>

#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

// Letters, digits, '-', '_' and '.', at most 128 of them: a text that can
// stand in a shell command the model runs without changing it.
bool is_plain_id(std::string_view text);

// Claude Code hands SessionStart's environment exports to the Bash tool only,
// never to later hooks, so a session is also registered when SessionStart
// left its registration mark.
bool is_unregistered_session(HookHost& host, const Payload& payload, std::string_view session_id);
// The partial-heal or restart notice on the first unregistered turn; "" otherwise.
std::string late_activation_heal(HookHost& host, const Payload& payload, std::string_view session_id);

std::string late_activation_partial_notice(std::string_view session_id, std::string_view anchor);
std::string late_activation_restart_notice(std::string_view session_id);
std::string late_activation_bringup(std::string_view session_id, std::string_view anchor);

// SessionStart's mark that it registered the session.
void mark_session_registered(HookHost& host, std::string_view session_id);

}  // namespace ckiv::hook
