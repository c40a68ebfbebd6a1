#pragma once
// The checkpoint wake as the commune shortcut arms it: park the directive,
// mark idle, self-send the wake arm. Kept apart so the PostToolUse checkpoint
// can share it.

#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

inline constexpr std::string_view DEFAULT_WAKE_DIRECTIVE = "Proceed with next steps";

// "!!wake!!" or "!!checkpoint!!" anywhere in the text.
bool commune_has_wake_marker(std::string_view text);
// The trimmed text between the first two of one marker ("!!wake!!" tried
// first); "" when neither occurs twice.
std::string commune_wake_directive(std::string_view text);
void commune_wake_arm(HookHost& host, std::string_view endpoint_id, std::string_view session_id,
                      std::string_view text);

}  // namespace ckiv::hook
