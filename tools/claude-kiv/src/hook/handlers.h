#pragma once
// The eleven hook handlers. Each one works only through the host and never
// fails the hook.

#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

void on_session_start(HookHost& host, const Payload& payload);
void on_user_prompt_submit(HookHost& host, const Payload& payload);
void on_pre_tool_use(HookHost& host, const Payload& payload);
void on_stop(HookHost& host, const Payload& payload);
void on_session_end(HookHost& host, const Payload& payload);
void on_subagent_start(HookHost& host, const Payload& payload);
void on_subagent_stop(HookHost& host, const Payload& payload);
void on_post_tool_use(HookHost& host, const Payload& payload);
void on_post_tool_use_failure(HookHost& host, const Payload& payload);
void on_notification(HookHost& host, const Payload& payload);
void on_stop_failure(HookHost& host, const Payload& payload);
void on_interrupt(HookHost& host, const Payload& payload);

}  // namespace ckiv::hook
