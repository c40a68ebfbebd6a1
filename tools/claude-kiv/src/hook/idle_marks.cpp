#include "hook/idle_marks.h"

#include "core/core_cmd.h"
#include "core/state_paths.h"
#include "hook/ambient.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/identity.h"
#include "text/log_quote.h"

namespace ckiv::hook {

void receive_heal(HookHost& host, std::string_view session_id, std::string_view cwd, std::string_view label) {
  std::string id;
  std::string sid(session_id);
  if (auto ambient = ambient_identity(host, cwd)) {
    id = std::move(*ambient);
    if (sid.empty()) sid = host.read_state(core::sid_state_rel(id)).value_or("");
  } else {
    id = identity_fallback(host, session_id);
  }
  if (id.empty() || sid.empty()) {
    diag(host, "RECEIVE_HEAL_SKIP (" + std::string(label) + ") — id=" + text::log_quoted(id) + " sid_empty=" +
                   std::string(text::log_bool(sid.empty())) + " (cannot prove ownership to state idle)");
    return;
  }
  diag(host, "RECEIVE_HEAL (" + std::string(label) + ") — state idle " + text::log_quoted(id) + " --session-id " +
                 text::log_quoted(sid));
  run_core(host, core::state_args("idle", id, sid));
}

void interrupt_heal(HookHost& host, const Payload& payload) {
  const std::string session_id = payload_field(payload, "session_id");
  diag(host, "INTERRUPT reason=" + text::log_quoted(payload_field(payload, "reason")) +
                 " sid_in_payload=" + std::string(text::log_bool(!session_id.empty())));
  receive_heal(host, session_id, payload_field(payload, "cwd"), HEAL_LABEL_INTERRUPT_EVENT);
}

}  // namespace ckiv::hook
