#pragma once
// Mid-turn delivery before each main-context tool call.

#include <string_view>

namespace ckiv::hook {

// "Agent" or "Task", exactly.
bool is_agent_spawn_tool(std::string_view tool_name);

}  // namespace ckiv::hook
