// Handlers whose behaviour has not been built yet: each is a quiet no-op so
// the dispatcher already has an arm for every event.
#include "hook/handlers.h"

namespace ckiv::hook {

void on_user_prompt_submit(HookHost&, const Payload&) {}
void on_pre_tool_use(HookHost&, const Payload&) {}
void on_stop(HookHost&, const Payload&) {}
void on_session_end(HookHost&, const Payload&) {}
void on_subagent_start(HookHost&, const Payload&) {}
void on_subagent_stop(HookHost&, const Payload&) {}
void on_post_tool_use(HookHost&, const Payload&) {}
void on_post_tool_use_failure(HookHost&, const Payload&) {}
void on_notification(HookHost&, const Payload&) {}
void on_stop_failure(HookHost&, const Payload&) {}

}  // namespace ckiv::hook
