#include "hook/events/pre_tool_use.h"
#include "core/core_cmd.h"
#include "core/frames.h"
#include "hook/ambient.h"
#include "hook/cap/cap.h"
#include "hook/core_calls.h"
#include "hook/delivery.h"
#include "hook/diag.h"
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "hook/identity.h"
#include "hook/outbound/end_of_turn.h"

namespace ckiv::hook {

bool is_agent_spawn_tool(std::string_view tool_name) { return tool_name == "Agent" || tool_name == "Task"; }

void on_pre_tool_use(HookHost& host, const Payload& payload) {
  // First: the dialog is drawn only after this hook, and a subagent's call can show one too.
  gate_tool_started(host, payload);
  // A subagent's tool call leaves the endpoint's marks and sends to the main session.
  if (is_subagent(payload_field(payload, "agent_type"))) return;
  const std::string session_id = payload_field(payload, "session_id");
  const std::string id = resolve_identity(host, session_id).id;
  if (id.empty()) return;

  run_core(host, core::state_args("busy", id, session_id));

  // The core's frames and the parked bodies wait for this call's result
  // (PostToolUse): a context given here is lost when the call is denied.
  const auto report = tag_send_scan(host, id, session_id, payload_field(payload, "transcript_path"), Settle::Skip);
  TurnText context;
  if (report) context.append("<kivc_tag_send>\n" + report->confirm + "\n</kivc_tag_send>");
  if (is_agent_spawn_tool(payload_field(payload, "tool_name"))) context.append(reachability_notice(ReachForm::Spawn));

  emit_capped_pretool(host, context.text(), spill_path(host, session_id));
}

}  // namespace ckiv::hook
