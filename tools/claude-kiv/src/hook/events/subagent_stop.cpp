#include "core/core_cmd.h"
#include "core/state_paths.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "text/log_quote.h"

namespace ckiv::hook {

void on_subagent_stop(HookHost& host, const Payload& payload) {
  // A background agent's denied call fires nothing else; the prompt may be idle behind it.
  gate_agent_ended(host, payload);
  const std::string session_id = payload_field(payload, "session_id");
  const std::string agent_id = payload_field(payload, "agent_id");
  if (agent_id.empty()) {
    diag(host, "WORKER_STOP_SKIP — SubagentStop payload carries no agent_id; cannot resolve a worker to stop");
    return;
  }
  const std::string rel = core::worker_state_rel(agent_id);
  const auto minted = host.read_state(rel);
  if (!minted) {
    // Claude Code also fires SubagentStop for a compaction, with an empty
    // agent_type and no SubagentStart before it: no worker, nothing to say.
    if (payload_field(payload, "agent_type").empty()) return;
    diag(host, "WORKER_STOP_SKIP — no minted-id mapping for agent " + text::log_quoted(agent_id) +
                   " (start refused, pre-0.15.0 start, or mapping lost); core TTL reap is the backstop");
    return;
  }
  const CoreResult result = try_run_core(host, core::adapter_api({"worker-stop", *minted, "--session-id", session_id}));
  if (!result) {
    diag(host, "WORKER_STOP_REFUSED — worker-stop " + text::log_quoted(*minted) + " (agent " +
                   text::log_quoted(agent_id) + ") failed: " + result.error() +
                   "; the worker perch may linger until core TTL reap");
    return;
  }
  host.write_state(rel, "");
}

}  // namespace ckiv::hook
