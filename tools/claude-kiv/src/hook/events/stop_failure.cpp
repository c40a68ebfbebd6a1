#include "hook/diag.h"
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "hook/idle_marks.h"
#include "hook/transcript_tail.h"
#include "text/log_quote.h"
#include "transcript/session_limit_tail.h"

namespace ckiv::hook {

namespace {

// Claude Code starts this hook before the banner record reaches the
// transcript, so the banner it hands over decides first. Only a rate-limit
// failure makes that text the CLI's own; any other is the agent's words.
bool ended_on_limit_banner(HookHost& host, const Payload& payload) {
  if (payload_field(payload, "error") == "rate_limit" &&
      transcript::is_session_limit_text(payload_field(payload, "last_assistant_message"))) {
    return true;
  }
  return transcript_tail_is_session_limit(host, payload_field(payload, "transcript_path"));
}

}  // namespace

void on_stop_failure(HookHost& host, const Payload& payload) {
  gate_clear(host, gate_endpoint(host, payload));
  const std::string session_id = payload_field(payload, "session_id");
  // Claude Code 2.1 names the error class in `error`; `error_type` wins when a sender gives it.
  std::string error_type = payload_field(payload, "error_type");
  if (error_type.empty()) error_type = payload_field(payload, "error");
  diag(host, "STOP_FAILURE error_type=" + text::log_quoted(error_type) +
                 " sid_in_payload=" + std::string(text::log_bool(!session_id.empty())));

  if (const auto hosted = host.env_var("KIV_ENDPOINT_ID"); hosted && !hosted->empty()) {
    if (ended_on_limit_banner(host, payload)) {
      diag(host,
           "STOP_FAILURE session-limit banner — endpoint stays busy; the digest watcher marks idle at "
           "reset+60s (deliveries stay spooled meanwhile)");
      return;
    }
  }
  receive_heal(host, session_id, payload_field(payload, "cwd"), HEAL_LABEL_STOP_FAILURE);
}

}  // namespace ckiv::hook
