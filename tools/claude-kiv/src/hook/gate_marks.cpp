/*
 * Keeps an endpoint's typing-gate record in step with the hook events that change what the
 * terminal shows. Every change goes through update_gate, which takes the endpoint's gate lock,
 * reads the record, applies a change function from core with the host's clock, and writes only
 * when the result shows something different. The per-event functions find the endpoint quietly
 * from the ambient identity. The tool-end and agent-end paths first read without the lock and
 * return when nothing of theirs is open, so the usual case takes no lock.
 */
#include "hook/gate_marks.h"

#include <algorithm>

#include "core/state_paths.h"
#include "hook/ambient.h"
#include "hook/diag.h"
#include "hook/env_export.h"
#include "text/log_quote.h"

namespace ckiv::hook {

namespace {

// What translate acts on; `since` alone changing is not worth a write.
bool shows_the_same(const core::Gate& a, const core::Gate& b) {
  // Fields left out here, such as `since`, are still stored along with any other change, but a
  // change in them alone leaves the stored record as it was.
  return a.started == b.started && a.pid == b.pid && a.turn == b.turn && a.open == b.open && a.agents == b.agents &&
         a.dialog == b.dialog;
}

std::optional<core::Gate> read_gate(HookHost& host, const std::string& endpoint_id) {
  const auto text = host.read_state(core::gate_rel(endpoint_id));
  // A missing state file answers nullopt, and update_gate then starts from a default Gate.
  return text ? core::parse_gate(*text) : std::nullopt;
}

std::string tool_use_id(const Payload& payload) {
  std::string id = payload_field(payload, "tool_use_id");
  // A payload without tool_use_id is recorded as call "-", so its start and its end still match
  // each other.
  return id.empty() ? std::string("-") : id;
}

}  // namespace

void update_gate(HookHost& host, const std::string& endpoint_id, const GateChange& change) {
  // A timed-out lock does not stop the update: the change is still applied without the lock, after
  // a diagnostic, and parallel hooks may then overwrite each other's open calls.
  const bool locked = host.lock_gate(endpoint_id);
  if (!locked)
    diag(host, "GATE of " + text::log_quoted(endpoint_id) + " could not be locked in time — updating it unlocked");
  const auto before = read_gate(host, endpoint_id);
  // The change always sees a full Gate: a default one when no record could be read.
  const core::Gate after = change(before.value_or(core::Gate{}), host.now());
  // With no earlier record the result is written even when it equals the default, so the first
  // event always leaves a file.
  if (!before || !shows_the_same(*before, after)) {
    // A failed write leaves the previous record in place, and translate keeps acting on it.
    if (!host.write_state(core::gate_rel(endpoint_id), core::render_gate(after))) {
      diag(host,
           "GATE of " + text::log_quoted(endpoint_id) + " could not be written — translate goes by the last record");
    }
  }
  // Only a lock actually taken is released, so the unlocked path never frees another hook's lock.
  if (locked) host.unlock_gate(endpoint_id);
}

std::optional<std::string> gate_endpoint(HookHost& host, const Payload& payload) {
  // The handlers that act on the identity say why they refused it.
  return ambient_identity(host, payload_field(payload, "cwd"), Refusals::quiet);
}

void gate_turn_begun(HookHost& host, const std::string& endpoint_id) {
  update_gate(host, endpoint_id,
              [](const core::Gate& gate, std::uint64_t now) { return core::gate_turn_started(gate, now); });
}

void gate_tool_started(HookHost& host, const Payload& payload) {
  // Tools that cannot show a dialog under the current permission mode return before the identity
  // lookup and leave the gate unchanged.
  if (!core::tool_can_show_dialog(payload_field(payload, "tool_name"), payload_field(payload, "permission_mode"))) {
    return;
  }
  const auto id = gate_endpoint(host, payload);
  if (!id) return;
  const std::string call = tool_use_id(payload);
  const std::string agent = payload_field(payload, "agent_id");
  // The lambda captures `call` and `agent` by reference; update_gate calls it before returning,
  // while both are still alive.
  update_gate(host, *id, [&](const core::Gate& gate, std::uint64_t now) {
    return core::gate_tool_opened(gate, call, now, agent);
  });
}

void gate_tool_ended(HookHost& host, const std::optional<std::string>& endpoint_id, const Payload& payload) {
  if (!endpoint_id) return;
  const std::string call = tool_use_id(payload);
  // Most calls never shut the gate: look before taking the lock. Without a
  // record there is nothing to close.
  const auto seen = read_gate(host, *endpoint_id);
  // This read is unlocked and can be stale; update_gate rereads under the lock, and
  // gate_tool_closed acts on that newer record.
  if (!seen || std::ranges::find(seen->open, call) == seen->open.end()) return;
  update_gate(host, *endpoint_id,
              [&](const core::Gate& gate, std::uint64_t now) { return core::gate_tool_closed(gate, call, now); });
}

void gate_agent_ended(HookHost& host, const Payload& payload) {
  const std::string agent = payload_field(payload, "agent_id");
  if (agent.empty()) return;
  const auto id = gate_endpoint(host, payload);
  if (!id) return;
  // Most agents leave no call open: look before taking the lock.
  const auto seen = read_gate(host, *id);
  // An agent with no recorded call returns here without locking or writing.
  if (!seen || !seen->has_call_of(agent)) return;
  update_gate(host, *id,
              [&](const core::Gate& gate, std::uint64_t now) { return core::gate_agent_stopped(gate, agent, now); });
}

void gate_clear(HookHost& host, const std::optional<std::string>& endpoint_id) {
  if (!endpoint_id) return;
  // The anchor pid is looked up before the lock is taken, so the locked section only reads,
  // changes and writes.
  const auto pid = session_host_anchor(host);
  update_gate(host, *endpoint_id,
              [&](const core::Gate& gate, std::uint64_t now) { return core::gate_cleared(gate, pid, now); });
}

}  // namespace ckiv::hook
