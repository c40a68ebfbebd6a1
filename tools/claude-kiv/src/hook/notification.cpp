/*
 * Handles the Notification hook event by doing nothing with it.
 */
#include "hook/handlers.h"

namespace ckiv::hook {

void on_notification(HookHost&, const Payload&) {}

}  // namespace ckiv::hook
