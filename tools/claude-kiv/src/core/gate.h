#pragma once
// The typing gate: what the session's terminal shows, as the hooks record it
// and translate reads it. Keystrokes land in whatever has focus, so translate
// types only while the prompt has it: the session has started, no turn is
// running (a dialog can only follow one, and keys typed into it are queued
// as prompts a denial discards), and no tool call that can show a dialog, and
// no dialog, is open.
//
// One small JSON object per endpoint (state/gate/<id>.gate):
//   {"v":1,"started":true,"pid":"4242","turn":true,"open":["toolu_1"],"dialog":false,"since":1700000000000}
// A record without "turn" (written before turns were kept) reads as no turn.
// "agents" ({"toolu_1":"a1f…"}) names the subagent behind an open call; it is
// written only when a subagent has one, and translate does not act on it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ckiv::core {

// A record holds at most this many open tool calls; the oldest go first
// (a PostToolUse lost to a crash must not grow the file for good).
inline constexpr std::size_t GATE_MAX_OPEN = 64;
// Anything longer is not a gate record.
inline constexpr std::size_t GATE_MAX_BYTES = std::size_t{64} << 10;

struct Gate {
  bool started = false;           // SessionStart ran for a live Claude Code process
  std::string pid;                // that process, as text
  bool turn = false;              // a turn is running: from its prompt until it stops or is interrupted
  std::vector<std::string> open;  // tool calls that may show a dialog, by tool_use_id
  // The subagent behind each of those calls a subagent made: a background
  // agent's denied call has no end of its own, only the agent's.
  std::map<std::string, std::string> agents;
  bool dialog = false;      // a dialog not tied to an open tool call
  std::uint64_t since = 0;  // ms since the epoch: when it last opened (or last changed, while shut)
  bool operator==(const Gate&) const = default;

  // Whether the subagent has a call open.
  bool has_call_of(std::string_view agent_id) const;
  // The prompt has focus, as far as the hooks can see.
  bool is_open() const { return started && !turn && open.empty() && !dialog; }
};

// Absent for anything but a well-formed record (garbage, another version, too long).
std::optional<Gate> parse_gate(std::string_view text);
std::string render_gate(const Gate& gate);

// Whether a tool call can put a dialog in front of the prompt: any tool
// unless permissions are bypassed; questions, plan approval and MCP tools
// (which may ask through a form) always.
bool tool_can_show_dialog(std::string_view tool_name, std::string_view permission_mode);

// The transitions. `now` is ms since the epoch; `since` moves only when the
// gate opens or stays shut, so an open gate keeps the time it opened.
Gate gate_started(const Gate& before, std::string_view pid, std::uint64_t now);
// SessionStart of an automatic compaction: it happens inside a running turn,
// which goes on with its tool calls and dialogs.
Gate gate_started_mid_turn(const Gate& before, std::string_view pid, std::uint64_t now);
Gate gate_ended(const Gate& before, std::uint64_t now);
// UserPromptSubmit: a turn runs until it is cleared.
Gate gate_turn_started(const Gate& before, std::uint64_t now);
// Interrupt, Stop, StopFailure: the turn, every dialog and tool call are over. They come
// from a live session, so a pid given also marks it started.
Gate gate_cleared(const Gate& before, const std::optional<std::string>& live_pid, std::uint64_t now);
// A call of the main session, or of the subagent named.
Gate gate_tool_opened(const Gate& before, std::string_view tool_use_id, std::uint64_t now,
                      std::string_view agent_id = {});
Gate gate_tool_closed(const Gate& before, std::string_view tool_use_id, std::uint64_t now);
// SubagentStop: every call the agent left open is over.
Gate gate_agent_stopped(const Gate& before, std::string_view agent_id, std::uint64_t now);
Gate gate_dialog_opened(const Gate& before, std::uint64_t now);
// A subagent's dialog names no call, but it asks for one of the agent's open
// calls, which holds the gate until it ends or the agent stops; a dialog of
// an agent with none holds it like any other.
Gate gate_agent_dialog_opened(const Gate& before, std::string_view agent_id, std::uint64_t now);

}  // namespace ckiv::core
