#include "core/core_cmd.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "hook/identity.h"
#include "hook/outbound/trail.h"
#include "hook/payload.h"
#include "text/log_quote.h"

namespace ckiv::hook {

void on_session_end(HookHost& host, const Payload& payload) {
  // Until the next SessionStart nothing may be typed: the terminal may be back at a shell.
  if (const auto gate_id = gate_endpoint(host, payload)) {
    update_gate(host, *gate_id, [](const core::Gate& gate, std::uint64_t now) { return core::gate_ended(gate, now); });
  }
  const std::string session_id = payload_field(payload, "session_id");
  const std::string id = resolve_identity(host, session_id).id;
  if (id.empty()) return;
  // What the session writes from here on is not the endpoint's to send.
  note_departure(host, id, session_id, payload_field(payload, "transcript_path"));
  const CoreResult result = try_run_core(host, core::adapter_api({"session-end", id, "--session-id", session_id}));
  if (!result) {
    diag(host, "SESSION_END FAILED — session-end of " + text::log_quoted(id) + " for session " +
                   text::log_quoted(session_id) + " failed: " + result.error() + "; the core still holds its perch");
  }
}

}  // namespace ckiv::hook
