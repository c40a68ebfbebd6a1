// PostToolUse: the call's dialog, if it could show one, is over; what waits
// for the endpoint goes to the model with the call's result; and a Write of
// the agent's own commune file that carries a wake marker arms the
// checkpoint wake.
#include "hook/ambient.h"
#include "hook/checkpoint.h"
#include "hook/delivery.h"
#include "hook/diag.h"
#include "hook/env_export.h"
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "text/log_quote.h"

namespace ckiv::hook {

void on_post_tool_use(HookHost& host, const Payload& payload) {
  const auto id = ambient_identity(host, payload_field(payload, "cwd"));
  gate_tool_ended(host, id, payload);
  deliver_with_tool_result(host, payload, CapForm::PostTool);
  if (!id) return;
  if (!is_commune_write(payload_field(payload, "tool_name"), payload_nested(payload, "tool_input", "file_path"), *id)) {
    return;
  }
  const std::string content = payload_nested(payload, "tool_input", "content");
  if (!has_wake_marker(content)) return;
  // A subagent shares the session's environment, but a checkpoint clears the
  // main session's context: only the main session may ask for that.
  if (const std::string agent = payload_field(payload, "agent_type"); is_subagent(agent)) {
    diag(host, "WAKE_ARM skipped — the commune write of " + text::log_quoted(*id) +
                   " came from a subagent (agent_type=" + text::printed_text(agent) +
                   "); only the main session arms its own checkpoint");
    return;
  }
  wake_arm(host, *id, payload_field(payload, "session_id"), content);
}

}  // namespace ckiv::hook
