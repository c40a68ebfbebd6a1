/*
 * A PreToolUse handler that takes host and payload and does nothing.
 */
#include "hook/handlers.h"

namespace ckiv::hook {

void on_pre_tool_use(HookHost&, const Payload&) {}

}  // namespace ckiv::hook
