/*
 * Handles SessionEnd by doing nothing with its host or payload.
 */
#include "hook/handlers.h"

namespace ckiv::hook {

void on_session_end(HookHost&, const Payload&) {}

}  // namespace ckiv::hook
