/*
 * Marks an endpoint idle through the core's `state idle` command when a turn ends without a normal
 * stop. heal_owner takes the endpoint id from the ambient identity for the working directory, or
 * from identity_fallback when there is none. When the payload has no session id, it takes the
 * session id from the stored state, but only in the ambient case. heal refuses and logs when
 * either value is empty, and otherwise runs the core. heal_interrupt adds the watcher's latch once
 * a heal succeeds, and interrupt_heal passes it the Interrupt payload's fields.
 */
#include "hook/idle_marks.h"

#include <string>
#include <utility>

#include "core/core_cmd.h"
#include "core/state_paths.h"
#include "hook/ambient.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/identity.h"
#include "text/log_quote.h"

namespace ckiv::hook {

namespace {

// The endpoint and session a heal may act for; empty when it cannot prove them.
std::pair<std::string, std::string> heal_owner(HookHost& host, std::string_view session_id, std::string_view cwd) {
  std::string id;
  std::string sid(session_id);
  if (auto ambient = ambient_identity(host, cwd)) {
    id = std::move(*ambient);
    // The stored session id can only be looked up once the endpoint id is known; a missing state
    // file leaves sid empty, so heal skips.
    if (sid.empty()) sid = host.read_state(core::sid_state_rel(id)).value_or("");
  } else {
    // In this branch the session id stays as the payload gave it, so an empty one here always ends
    // in a skip.
    id = identity_fallback(host, session_id);
  }
  return {std::move(id), std::move(sid)};
}

// Whether the idle mark was made.
bool heal(HookHost& host, const std::string& id, const std::string& sid, std::string_view label) {
  if (id.empty() || sid.empty()) {
    diag(host, "RECEIVE_HEAL_SKIP (" + std::string(label) + ") — id=" + text::log_quoted(id) + " sid_empty=" +
                   std::string(text::log_bool(sid.empty())) + " (cannot prove ownership to state idle)");
    return false;
  }
  diag(host, "RECEIVE_HEAL (" + std::string(label) + ") — state idle " + text::log_quoted(id) + " --session-id " +
                 text::log_quoted(sid));
  // The result is true only when the core call returned a value; a failed call is not retried
  // here.
  return run_core(host, core::state_args("idle", id, sid)).has_value();
}

}  // namespace

bool receive_heal(HookHost& host, std::string_view session_id, std::string_view cwd, std::string_view label) {
  const auto [id, sid] = heal_owner(host, session_id, cwd);
  return heal(host, id, sid, label);
}

void heal_interrupt(HookHost& host, std::string_view session_id, std::string_view cwd, std::string_view label) {
  const auto [id, sid] = heal_owner(host, session_id, cwd);
  // The latch is written only after a successful heal, so a skipped or failed heal leaves the
  // watcher free to heal the same interrupt.
  if (!heal(host, id, sid, label)) return;
  // The watcher latches per session; one heal per interrupt, whoever makes it.
  if (!host.write_state(core::watch_latch_rel(id), sid)) {
    diag(host, "RECEIVE_HEAL (" + std::string(label) + ") — watch latch of " + text::log_quoted(id) +
                   " not written; the watcher may heal this interrupt again");
  }
}

void interrupt_heal(HookHost& host, const Payload& payload) {
  const std::string session_id = payload_field(payload, "session_id");
  diag(host, "INTERRUPT reason=" + text::log_quoted(payload_field(payload, "reason")) +
                 " sid_in_payload=" + std::string(text::log_bool(!session_id.empty())));
  heal_interrupt(host, session_id, payload_field(payload, "cwd"), HEAL_LABEL_INTERRUPT_EVENT);
}

}  // namespace ckiv::hook
