#pragma once
// Routing of Claude Code hook events to their handlers, the stand-down guard
// and the per-step timing trace.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

inline constexpr std::array<std::string_view, 11> CC_HOOK_EVENTS = {
    "SessionStart", "UserPromptSubmit", "PreToolUse",         "Stop",         "SessionEnd", "SubagentStart",
    "SubagentStop", "PostToolUse",      "PostToolUseFailure", "Notification", "StopFailure"};

void dispatch(HookHost& host, std::string_view event_name, const Payload& payload);
bool is_cc_hook_event(std::string_view name);
bool shim_guarded(const std::optional<std::string>& value);

class HookTrace {
 public:
  HookTrace();
  void mark(std::string_view label);
  void finish(HookHost& host, std::string_view event_name, std::string_view endpoint_id) &&;
  const std::string& text() const { return text_; }

 private:
  using Clock = std::chrono::steady_clock;
  std::string text_;
  Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace ckiv::hook
