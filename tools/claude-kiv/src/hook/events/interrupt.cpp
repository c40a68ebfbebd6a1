// Interrupt: the user denied a dialog or pressed Esc. No PostToolUse or Stop
// follows, so this is what tells translate the prompt has focus again, and
// the only sign that the turn ended and the endpoint is idle.
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "hook/idle_marks.h"

namespace ckiv::hook {

void on_interrupt(HookHost& host, const Payload& payload) {
  gate_clear(host, gate_endpoint(host, payload));
  interrupt_heal(host, payload);
}

}  // namespace ckiv::hook
