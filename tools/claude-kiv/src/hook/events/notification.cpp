/*
 * Handles a notification for an ambient endpoint. Every type is logged, but only idle_prompt with
 * a session id marks the endpoint idle in the core, and not while the transcript tail shows a
 * session-limit banner.
 */
#include "core/core_cmd.h"
#include "hook/ambient.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/events/handlers.h"
#include "hook/transcript_tail.h"
#include "text/log_quote.h"

namespace ckiv::hook {

void on_notification(HookHost& host, const Payload& payload) {
  const auto id = ambient_identity(host, payload_field(payload, "cwd"));
  if (!id) return;
  const std::string type = payload_field(payload, "notification_type");
  diag(host, "NOTIFICATION type=" + text::log_quoted(type) + " (idle-heal fires only on idle_prompt)");
  if (type != "idle_prompt") return;
  const std::string session_id = payload_field(payload, "session_id");
  if (session_id.empty()) return;
  // The skip leaves the endpoint's current state in place for the watcher.
  if (transcript_tail_is_session_limit(host, payload_field(payload, "transcript_path"))) {
    diag(host, "NOTIFICATION idle_prompt " + text::log_quoted(*id) +
                   " inside its session-limit window — idle mark SKIPPED; the watcher holds busy until reset+60s");
    return;
  }
  run_core(host, core::state_args("idle", *id, session_id));
}

}  // namespace ckiv::hook
