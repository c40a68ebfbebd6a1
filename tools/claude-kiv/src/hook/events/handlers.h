#pragma once
// The hook handlers. Each one works only through the host and never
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
// The typing gate's own events; they do nothing else.
void on_interrupt(HookHost& host, const Payload& payload);
void on_permission_request(HookHost& host, const Payload& payload);
void on_elicitation(HookHost& host, const Payload& payload);

}  // namespace ckiv::hook
