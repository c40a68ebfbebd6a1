#pragma once
// Routing of Claude Code hook events to their handlers and the stand-down
// guard.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "hook/events/handlers.h"
#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

// Every event the hook handles, in dispatch order: the eleven of the message
// road, then the typing gate's three. A name here given as the subcommand is
// a stale hook configuration, never an unknown word.
inline constexpr std::array<std::string_view, 14> CC_HOOK_EVENTS = {
    "SessionStart",      "UserPromptSubmit", "PreToolUse",         "Stop",         "SessionEnd",  "SubagentStart",
    "SubagentStop",      "PostToolUse",      "PostToolUseFailure", "Notification", "StopFailure", "Interrupt",
    "PermissionRequest", "Elicitation"};

using HookHandler = void (*)(HookHost&, const Payload&);
struct HookArm {
  std::string_view event;
  HookHandler handler;
};

// The dispatcher's routing table, tried in this order; its names are CC_HOOK_EVENTS.
inline constexpr std::array<HookArm, CC_HOOK_EVENTS.size()> DISPATCH_ARMS = {{
    {"SessionStart", &on_session_start},
    {"UserPromptSubmit", &on_user_prompt_submit},
    {"PreToolUse", &on_pre_tool_use},
    {"Stop", &on_stop},
    {"SessionEnd", &on_session_end},
    {"SubagentStart", &on_subagent_start},
    {"SubagentStop", &on_subagent_stop},
    {"PostToolUse", &on_post_tool_use},
    {"PostToolUseFailure", &on_post_tool_use_failure},
    {"Notification", &on_notification},
    {"StopFailure", &on_stop_failure},
    {"Interrupt", &on_interrupt},
    {"PermissionRequest", &on_permission_request},
    {"Elicitation", &on_elicitation},
}};

void dispatch(HookHost& host, std::string_view event_name, const Payload& payload);
bool is_cc_hook_event(std::string_view name);
bool shim_guarded(const std::optional<std::string>& value);

}  // namespace ckiv::hook
