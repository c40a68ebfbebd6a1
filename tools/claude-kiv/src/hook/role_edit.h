#pragma once
// The role edit round trip: "/kivc:role" self-sends the current role so the
// terminal bridge types it as an unsubmitted draft; the operator's submission
// of that draft is saved to the core at the next prompt.

#include <optional>
#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

inline constexpr std::string_view ROLE_EDIT_FILE = "/.claude/kivc-role-edit.md";

// The text between the first "<tag>" and the first "</tag>" after it, line
// feeds at either end removed; none when either tag is missing.
std::optional<std::string> extract_block(std::string_view text, std::string_view tag);

// None when the prompt holds no role block; else the saved or failed notice.
std::optional<std::string> role_edit_submission(HookHost& host, std::string_view prompt, std::string_view endpoint_id,
                                                std::string_view session_id);

// What a role edit puts in the draft.
enum class RoleEditScope { RoleOnly, WithDescription };

// Fetches the role (and the description when the scope has it), self-sends
// the role_edit payload and answers the pending notice.
std::string start_role_edit(HookHost& host, std::string_view endpoint_id, RoleEditScope scope);

std::string role_edit_saved_notice(bool description_set);
std::string role_edit_failed_notice();
std::string role_edit_pending_notice();

}  // namespace ckiv::hook
