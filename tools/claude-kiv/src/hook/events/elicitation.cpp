// Elicitation: a dialog is in front of the prompt.
// Typed keys would answer it, so the gate shuts until the turn is cleared.
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"

namespace ckiv::hook {

void on_elicitation(HookHost& host, const Payload& payload) {
  const auto id = gate_endpoint(host, payload);
  if (!id) return;
  update_gate(host, *id, [](const core::Gate& gate, std::uint64_t now) { return core::gate_dialog_opened(gate, now); });
}

}  // namespace ckiv::hook
