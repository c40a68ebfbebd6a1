#pragma once
// Mid-turn delivery before each main-context tool call.

#include <string_view>

namespace ckiv::hook {

inline constexpr std::string_view SPAWN_REACHABILITY_NOTICE =
    "<kiv_reachability_notice>\nYou have an active kiv perch. Launch this Agent with run_in_background: true so you "
    "stay reachable for incoming messages while it works.\n</kiv_reachability_notice>";

// "Agent" or "Task", exactly.
bool is_agent_spawn_tool(std::string_view tool_name);

}  // namespace ckiv::hook
