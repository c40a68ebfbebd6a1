/*
 * Answers the subagent start and stop hook events with handlers that take no action.
 */
#include "hook/handlers.h"

namespace ckiv::hook {

void on_subagent_start(HookHost&, const Payload&) {}
void on_subagent_stop(HookHost&, const Payload&) {}

}  // namespace ckiv::hook
