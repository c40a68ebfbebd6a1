/*
 * Answers the stop-failure hook event with a handler that takes no action.
 */
#include "hook/handlers.h"

namespace ckiv::hook {

void on_stop_failure(HookHost&, const Payload&) {}

}  // namespace ckiv::hook
