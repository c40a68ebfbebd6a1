/*
 * Handles the end of a normal turn. The typing gate clears first. Then, for a resolved endpoint,
 * the transcript is scanned for tag-sends, queued targets are logged, a failed send is reported
 * back to the endpoint itself, and the endpoint is marked idle.
 */
#include "core/core_cmd.h"
#include "core/send.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "hook/identity.h"
#include "hook/outbound/end_of_turn.h"
#include "text/log_quote.h"

namespace ckiv::hook {

void on_stop(HookHost& host, const Payload& payload) {
  // The turn is over and the prompt has focus, whatever the core says.
  gate_clear(host, gate_endpoint(host, payload));
  const std::string session_id = payload_field(payload, "session_id");
  const std::string id = resolve_identity(host, session_id).id;
  if (id.empty()) return;

  if (const auto trace = host.env_var("KIVC_HOOK_TRACE"); trace && !trace->empty()) {
    diag(host, "STOP fired — normal turn-end idle mark");
  }

  if (const auto report =
          tag_send_scan(host, id, session_id, payload_field(payload, "transcript_path"), Settle::Wait)) {
    if (!report->queued.empty()) {
      diag(host,
           "end-of-turn tag-send QUEUED (spooled, target not listening — delivery waits on that peer's next "
           "turn) from " +
               text::log_quoted(id) + " \u2192 " + text::log_quoted_list(report->queued));
    }
    // Only a failure reaches the agent; a clean confirm is dropped.
    if (report->failed) {
      // The confirm text goes out as a send from the endpoint to itself, so the failure reaches
      // the agent as a delivery.
      const auto reply = run_core_send(host, {"send", "--from", id, id}, report->confirm);
      if (!reply || !core::send_landed(*reply)) {
        diag(host, "end-of-turn tag-send FAILURE could not be surfaced to " + text::log_quoted(id) +
                       " (self-send refused) — " + text::log_quoted(report->confirm));
      }
    }
  }

  // Runs after the scan whenever an id resolved, including when the self-send failed.
  run_core(host, core::state_args("idle", id, session_id));
}

}  // namespace ckiv::hook
