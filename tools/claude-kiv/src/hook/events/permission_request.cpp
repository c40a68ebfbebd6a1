// PermissionRequest: a dialog is in front of the prompt.
// Typed keys would answer it, so the gate shuts until the dialog's tool call
// ends (or its agent stops) or the turn is cleared.
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"

namespace ckiv::hook {

void on_permission_request(HookHost& host, const Payload& payload) {
  const auto id = gate_endpoint(host, payload);
  if (!id) return;
  const std::string call = payload_field(payload, "tool_use_id");
  const std::string agent = payload_field(payload, "agent_id");
  update_gate(host, *id, [&](const core::Gate& gate, std::uint64_t now) {
    // Tied to its tool call, its PostToolUse closes it; a subagent's goes with
    // the agent's open calls; otherwise only a clear does.
    return call.empty() ? core::gate_agent_dialog_opened(gate, agent, now)
                        : core::gate_tool_opened(gate, call, now, agent);
  });
}

}  // namespace ckiv::hook
