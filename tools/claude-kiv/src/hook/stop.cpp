/*
 * Answers the stop hook event with a handler that takes no action.
 */
#include "hook/handlers.h"

namespace ckiv::hook {

void on_stop(HookHost&, const Payload&) {}

}  // namespace ckiv::hook
