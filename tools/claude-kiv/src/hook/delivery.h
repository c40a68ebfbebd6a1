#pragma once
// Context assembly shared by the delivery handlers (UserPromptSubmit and
// PreToolUse): blocks joined by single line feeds, the fixed notices, the
// rendering of drained park envelopes and the guarded park commit.

#include <string>
#include <string_view>
#include <vector>

#include "hook/cap/cap.h"
#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

// A context text built block by block; empty blocks are never added.
class TurnText {
 public:
  void append(std::string_view block);
  void prepend(std::string_view block);
  void replace(std::string text) { text_ = std::move(text); }
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

enum class ReachForm { Turn, Spawn };
std::string reachability_notice(ReachForm form);
std::string stub_note();
// For a stub turn that drained nothing while its park still holds bodies.
std::string stub_note_on_their_way();

// Each drained envelope rendered on its own and the blocks joined by line
// feeds: a cut envelope cannot swallow the ones after it, and one that holds
// no frame at all is shown in an integrity notice instead of vanishing.
std::string render_drained(const std::vector<std::string>& envelopes);

// Commits the drained park only when the answer reached Claude Code: the emit
// went out whole or was spilled, and stdout took every byte. Otherwise the
// drain is let go and the refusal is logged, so the bodies come again.
void commit_delivered(HookHost& host, std::string_view endpoint_id, bool delivered);

// Mid-turn delivery with a tool call's result (`form` names its event): the
// core's pending frames and the parked bodies go out with it, committed once
// emitted. A context given before the call runs is dropped when the user
// denies or interrupts it, so nothing is handed over before the result is
// sure to reach the model; what waits stays for the next prompt or call.
// A subagent's call leaves both to the main session.
void deliver_with_tool_result(HookHost& host, const Payload& payload, CapForm form);

}  // namespace ckiv::hook
