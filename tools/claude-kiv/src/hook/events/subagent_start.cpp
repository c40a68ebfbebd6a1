/*
 * Registers a subagent as a worker under the endpoint its session resolves to. The core's
 * worker-start mints an id, and the agent_id→minted id mapping is written to state so a later stop
 * can find it. Each failure is logged and ends the hook: no parent or agent id, a refused call, an
 * empty answer, or an unwritten mapping.
 */
#include "core/core_cmd.h"
#include "core/state_paths.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/events/handlers.h"
#include "hook/identity.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

void on_subagent_start(HookHost& host, const Payload& payload) {
  const std::string session_id = payload_field(payload, "session_id");
  const std::string agent_id = payload_field(payload, "agent_id");
  const std::string agent_type = payload_field(payload, "agent_type");
  const std::string parent = resolve_identity(host, session_id).id;
  if (parent.empty() || agent_id.empty()) {
    diag(host, "WORKER_START_SKIP — unresolvable parent (" + text::log_quoted(parent) + ") or missing agent_id (" +
                   text::log_quoted(agent_id) + "); no worker perch will exist for this subagent");
    return;
  }
  Args args = core::adapter_api({"worker-start", parent, "--session-id", session_id, "--agent-id", agent_id});
  // The agent type is optional; an empty one is left off the call rather than passed as an empty
  // flag value.
  if (!agent_type.empty()) args.insert(args.end(), {"--agent-type", agent_type});
  const CoreResult result = try_run_core(host, args);
  if (!result) {
    diag(host, "WORKER_START_REFUSED — worker-start for agent " + text::log_quoted(agent_id) + " under " +
                   text::log_quoted(parent) + " failed: " + result.error());
    return;
  }
  // White space around the answer is trimmed so that only the id itself is checked and stored.
  const std::string minted(text::trim_white_space(*result));
  if (minted.empty()) {
    diag(host, "WORKER_START_REFUSED — worker-start for agent " + text::log_quoted(agent_id) + " under " +
                   text::log_quoted(parent) + " answered no minted id; no worker perch registered");
    return;
  }
  if (!host.write_state(core::worker_state_rel(agent_id), minted)) {
    diag(host, "WORKER_START_UNMAPPED — worker " + text::log_quoted(minted) +
                   " registered but the agent_id\u2192minted-id mapping could not be persisted; SubagentStop cannot "
                   "stop it (core TTL reap is the backstop)");
  }
}

}  // namespace ckiv::hook
