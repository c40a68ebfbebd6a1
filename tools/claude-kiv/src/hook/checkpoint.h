#pragma once
// The checkpoint: a wake marker in the agent's commune file (or in a commune
// text of its reply) parks the wake directive, marks the endpoint idle and
// self-sends the wake arm, so the terminal is cleared and woken.

#include <optional>
#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

inline constexpr std::string_view WAKE_MARKER = "!!wake!!";
inline constexpr std::string_view CHECKPOINT_MARKER = "!!checkpoint!!";
inline constexpr std::string_view DEFAULT_WAKE_DIRECTIVE = "Proceed with next steps";
inline constexpr std::string_view COMMUNE_SUFFIX = "-commune.md";

// "<id>-commune.md", or none when the id cannot name a file of its own in
// .claude/: empty, or holding a path separator or NUL ("..-commune.md" is a
// plain name).
std::optional<std::string> commune_file_name(std::string_view endpoint_id);

// A Write whose path names this endpoint's commune file: the name stands
// whole after a separator (id "ep1" is not "myep1-commune.md").
bool is_commune_write(std::string_view tool_name, std::string_view file_path, std::string_view endpoint_id);
bool has_wake_marker(std::string_view text);
// The trimmed text between the first two of the same marker ("!!wake!!"
// tried first); "" when neither marker occurs twice.
std::string wake_directive(std::string_view text);

// Parks the directive (the default when there is none), marks the endpoint
// idle and self-sends the wake arm. A directive longer than a wake park holds
// arms nothing and says so.
void wake_arm(HookHost& host, std::string_view endpoint_id, std::string_view session_id, std::string_view text);

}  // namespace ckiv::hook
