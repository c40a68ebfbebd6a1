/*
 * Builds the context text that delivery handlers give Claude Code, and settles the park depending
 * on whether that text went out. TurnText joins non-empty blocks with single line feeds.
 * render_drained renders each parked envelope on its own. deliver_with_tool_result polls the core,
 * puts the drained park bodies ahead of the polled frames and emits the result through
 * emit_capped_tool. It then hands the emit's outcome to commit_delivered, which commits or
 * releases the drain.
 */
#include "hook/delivery.h"

#include "core/core_cmd.h"
#include "core/frames.h"
#include "hook/ambient.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/identity.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

void TurnText::append(std::string_view block) {
  if (block.empty()) return;
  // The separator goes only between blocks: appending "a" then "b" gives "a\nb", with no leading
  // feed.
  if (!text_.empty()) text_ += '\n';
  text_ += block;
}

void TurnText::prepend(std::string_view block) {
  if (block.empty()) return;
  // A new string is built so the block comes first: prepending "a" to "b" gives "a\nb".
  std::string joined(block);
  if (!text_.empty()) {
    joined += '\n';
    joined += text_;
  }
  text_ = std::move(joined);
}

std::string reachability_notice(ReachForm form) {
  std::string out = "<kiv_reachability_notice>\nYou have an active kiv perch. ";
  out += form == ReachForm::Turn
             ? "When spawning subagents or running long tasks, use run_in_background: true so you stay reachable for "
               "incoming messages."
             : "Launch this Agent with run_in_background: true so you stay reachable for incoming messages while it "
               "works.";
  out += "\n</kiv_reachability_notice>";
  return out;
}

std::string stub_note() {
  return "<kivc_stub_note>This message stub's body already arrived on an earlier stub turn (deliveries coalesce) "
         "— nothing new; continue.</kivc_stub_note>";
}

std::string stub_note_on_their_way() {
  return "<kivc_stub_note>This message stub's messages are on their way (another hook is delivering them) "
         "— they arrive with a following turn; continue.</kivc_stub_note>";
}

std::string render_drained(const std::vector<std::string>& envelopes) {
  TurnText rendered;
  for (const auto& envelope : envelopes) {
    std::string blocks = core::render_frames(envelope);
    // A blank envelope renders to nothing and append skips it; only non-blank text with no frame
    // gets the notice.
    if (blocks.empty() && !text::trim_white_space(envelope).empty()) blocks = core::frame_integrity_notice(envelope);
    rendered.append(blocks);
  }
  return rendered.text();
}

void commit_delivered(HookHost& host, std::string_view endpoint_id, bool delivered) {
  const std::string id(endpoint_id);
  if (!delivered) {
    host.park_release(id);
    diag(host, "msg park NOT committed for " + text::log_quoted(id) +
                   " — the over-cap delivery could not be spilled, so staged bodies redeliver on the next drain");
    return;
  }
  // Checked even after a whole or spilled emit, so a short write to stdout still releases the
  // drain.
  if (!host.emit_flushed()) {
    host.park_release(id);
    diag(host, "msg park NOT committed for " + text::log_quoted(id) +
                   " — the answer could not be written to stdout, so staged bodies redeliver on the next drain");
    return;
  }
  host.park_commit(id);
}

void deliver_with_tool_result(HookHost& host, const Payload& payload, CapForm form) {
  // A subagent returns before any poll or drain, leaving both for the main session.
  if (is_subagent(payload_field(payload, "agent_type"))) return;
  const std::string session_id = payload_field(payload, "session_id");
  const std::string id = resolve_identity(host, session_id).id;
  // Without a resolved identity nothing is polled or drained.
  if (id.empty()) return;

  const std::string polled =
      run_core(host, core::adapter_api({"poll", id, "--session-id", session_id, "--include-deferred"})).value_or("");
  TurnText context;
  if (!polled.empty()) context.append(core::render_frames(polled));
  // Prepended after the polled frames are appended, so parked bodies come first in the context.
  context.prepend(render_drained(host.park_drain(id)));

  commit_delivered(host, id, emit_capped_tool(host, form, context.text(), spill_path(host, session_id)));
}

}  // namespace ckiv::hook
