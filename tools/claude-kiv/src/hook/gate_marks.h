#pragma once
// The hooks' side of the typing gate: each event that changes what the
// session's terminal shows updates the endpoint's gate record, so translate
// types only while the prompt has focus. Only a session that carries its
// endpoint (an ambient KIV_ENDPOINT_ID that passes the identity gate) keeps a
// gate: that needs no core call.

#include <functional>
#include <optional>
#include <string>

#include "core/gate.h"
#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

using GateChange = std::function<core::Gate(const core::Gate& before, std::uint64_t now)>;

// Reads, changes and (only when what it shows changed) writes the endpoint's
// gate under its lock. A missing or unreadable record counts as a session
// that has not started.
void update_gate(HookHost& host, const std::string& endpoint_id, const GateChange& change);

// The endpoint whose gate this hook keeps, when there is one.
std::optional<std::string> gate_endpoint(HookHost& host, const Payload& payload);

// UserPromptSubmit: keys typed while a turn runs are queued as prompts above
// whatever dialog it opens, so the gate stays shut until the turn is cleared.
void gate_turn_begun(HookHost& host, const std::string& endpoint_id);
// PreToolUse: a call that can show a dialog shuts the gate until it ends.
void gate_tool_started(HookHost& host, const Payload& payload);
// PostToolUse, PostToolUseFailure: that call is over.
void gate_tool_ended(HookHost& host, const std::optional<std::string>& endpoint_id, const Payload& payload);
// SubagentStop: the calls that agent left open are over (a denied one has
// no end of its own).
void gate_agent_ended(HookHost& host, const Payload& payload);
// Interrupt, Stop, StopFailure: the turn, every dialog and tool call are over.
void gate_clear(HookHost& host, const std::optional<std::string>& endpoint_id);

}  // namespace ckiv::hook
