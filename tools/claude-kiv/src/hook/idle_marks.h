#pragma once
// Keeping the endpoint's idle mark true when a turn ends in other ways than
// a normal stop: failures, notifications, the end of the session.

#include <string_view>

#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

inline constexpr std::string_view HEAL_LABEL_STOP_FAILURE = "StopFailure";
inline constexpr std::string_view HEAL_LABEL_INTERRUPT = "PostToolUseFailure/interrupt";
inline constexpr std::string_view HEAL_LABEL_INTERRUPT_EVENT = "Interrupt";

// Marks idle only when it can prove which endpoint and session it acts for;
// logs every heal and every skip. Whether the idle mark was made.
bool receive_heal(HookHost& host, std::string_view session_id, std::string_view cwd, std::string_view label);

// receive_heal for a user's interrupt, which also sets the watcher's latch:
// the interrupt is healed, so its marker in the transcript must not heal again.
void heal_interrupt(HookHost& host, std::string_view session_id, std::string_view cwd, std::string_view label);

// An Esc while the model streams writes no interrupt marker, and a denied
// permission dialog ends the turn with no Stop: Claude Code's Interrupt event
// is the only sign of either, so it heals at once.
void interrupt_heal(HookHost& host, const Payload& payload);

}  // namespace ckiv::hook
