#include "hook/handlers.h"

namespace ckiv::hook {

void on_user_prompt_submit(HookHost&, const Payload&) {}

}  // namespace ckiv::hook
