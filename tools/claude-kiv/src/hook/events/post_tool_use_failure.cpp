#include "hook/delivery.h"
#include "hook/diag.h"
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "hook/idle_marks.h"
#include "text/log_quote.h"

namespace ckiv::hook {

void on_post_tool_use_failure(HookHost& host, const Payload& payload) {
  const bool interrupt = payload_flag(payload, "is_interrupt");
  const std::string session_id = payload_field(payload, "session_id");
  const auto gate_id = gate_endpoint(host, payload);
  diag(host, "POST_TOOL_USE_FAILURE is_interrupt=" + std::string(text::log_bool(interrupt)) +
                 " sid_in_payload=" + std::string(text::log_bool(!session_id.empty())));
  // Only the user's interrupt ends the turn (a Claude Code without the
  // Interrupt event says so only here); any other tool failure is mid-turn
  // and its error goes to the model, with what waits.
  if (interrupt) {
    gate_clear(host, gate_id);
    heal_interrupt(host, session_id, payload_field(payload, "cwd"), HEAL_LABEL_INTERRUPT);
  } else {
    gate_tool_ended(host, gate_id, payload);
    deliver_with_tool_result(host, payload, CapForm::PostToolFailure);
  }
}

}  // namespace ckiv::hook
