#pragma once
// Typing only where the prompt has focus. Before an answer that presses keys
// translate looks at the endpoint's typing gate (kept by the hooks) and
// waits, holding the answer, until the gate has been open for a short
// settle. Past a bound the body is parked instead and no key is pressed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "translate/commands.h"
#include "translate/dispatch.h"

namespace ckiv::translate {

// Long enough for the next tool call's PreToolUse (27-70 ms after the last
// PostToolUse) to shut the gate again.
inline constexpr std::uint64_t GATE_SETTLE_MS = 250;
inline constexpr std::uint64_t GATE_POLL_MS = 25;
inline constexpr std::uint64_t GATE_BOUND_MS = std::uint64_t{5} * 60 * 1000;

// One look at the gate.
struct GateLook {
  bool open = false;
  std::uint64_t since_ms = 0;  // when it opened, on the hooks' clock (ms since the epoch)
  // No gate can ever be read here (no endpoint id, no home, or a state root
  // that is not a folder): waiting for it to open is pointless.
  bool unreadable = false;
};

struct GateDeps {
  // The endpoint's gate now; empty: keystrokes are not gated (the keystroke
  // logic's own tests).
  std::function<GateLook(const std::optional<std::string>& endpoint_id)> look;
  std::function<std::uint64_t()> wall_ms;  // the hooks' clock
  std::function<std::uint64_t()> mono_ms;  // never goes back
  std::function<void(std::uint64_t ms)> sleep_ms;
  std::uint64_t settle_ms = GATE_SETTLE_MS;
  std::uint64_t poll_ms = GATE_POLL_MS;
  std::uint64_t bound_ms = GATE_BOUND_MS;
};
// The gate file under the home, the real clocks, and the bound from
// CLAUDE_KIV_GATE_WAIT_S (whole seconds) when it is set and sane.
GateDeps production_gate_deps(const platform::Environment& env);

// The gate as the hooks left it: open only when the record is well formed,
// open, and its Claude Code process is alive. Missing, garbage, a special
// file or a dead session's record: shut. No id, no home, or a path through
// something that is not a folder: unreadable.
GateLook look_at_gate(const std::optional<std::string>& home, const std::optional<std::string>& endpoint_id,
                      const std::function<bool(const std::string& pid)>& alive);

enum class GateWait { Open, TimedOut, Unreadable };
// Waits until the gate has been open for the settle; at most the bound, and
// not at all for a gate that cannot be read. A bound of 0 is one look.
GateWait wait_for_gate(const GateDeps& deps, const std::optional<std::string>& endpoint_id);

// Whether the answer presses any key (typing included).
bool presses_keys(const Answer& answer);

// What one held event is.
struct HeldEvent {
  const std::optional<std::string>& endpoint_id;
  std::optional<std::string_view> envelope;  // the line's envelope, when it has one
  bool parked = false;                       // the envelope is already in the park
  std::string_view where;                    // "claude-kiv translate: line N"
  bool park_refused = false;                 // the park turned the envelope down: typed in full instead
};
// The answer once the gate has been open for the settle. Past the bound, or
// at once when no gate can be read, a bare commit: the body parked, or, when
// the park refuses it too, not delivered (said on one line).
Answer answer_through_gate(Answer answer, const HeldEvent& event, const GateDeps& deps, const ParkCallback& park,
                           const DiagLine& diag);

}  // namespace ckiv::translate
