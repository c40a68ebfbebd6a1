/*
 * Hands the Interrupt hook event to the idle-mark heal unchanged.
 */
#include "hook/handlers.h"
#include "hook/idle_marks.h"

namespace ckiv::hook {

void on_interrupt(HookHost& host, const Payload& payload) { interrupt_heal(host, payload); }

}  // namespace ckiv::hook
