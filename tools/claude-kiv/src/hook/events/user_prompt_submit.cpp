// UserPromptSubmit: the main inbound road. Everything waiting for the
// session's endpoint (parked bodies, the core's pending frames, an armed wake
// directive) goes into the turn's context with the slash-command text and the
// notices, as one capped answer; the endpoint is marked busy for the turn.
#include <optional>

#include "core/core_cmd.h"
#include "core/frames.h"
#include "core/state_paths.h"
#include "core/stub.h"
#include "hook/ambient.h"
#include "hook/cap/cap.h"
#include "hook/checkpoint.h"
#include "hook/core_calls.h"
#include "hook/delivery.h"
#include "hook/diag.h"
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "hook/identity.h"
#include "hook/late_activation.h"
#include "hook/role_edit.h"
#include "hook/slash_commands.h"
#include "hook/trace.h"
#include "hook/update_nudge.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

namespace {

std::string joined(const std::vector<std::string>& envelopes) {
  std::size_t size = 0;
  for (const auto& envelope : envelopes) size += envelope.size();
  std::string all;
  all.reserve(size);
  for (const auto& envelope : envelopes) all += envelope;
  return all;
}

// The bring-up notice for "ready" and "live" on an unregistered session with
// an anchor; none otherwise, and none when either id could not stand in a
// command unchanged.
std::optional<std::string> bringup_for(HookHost& host, const Payload& payload, const std::string& key,
                                       const std::string& sid) {
  if (key != "ready" && key != "live") return std::nullopt;
  if (!is_unregistered_session(host, payload, sid)) return std::nullopt;
  const auto anchor = host_anchor(host.claude_ancestor_pid(), host.dispatch_host_pid());
  if (!anchor || !is_plain_id(sid) || !is_plain_id(*anchor)) return std::nullopt;
  return late_activation_bringup(sid, *anchor);
}

// The update step: a notify from "kiv-update", parked or polled, names a
// newer core than the local one.
std::string nudge_for(HookHost& host, const std::string& drained, const std::string& polled) {
  const auto available = parse_update_notify(drained.empty() ? polled : drained + "\n" + polled);
  if (!available) return {};
  const auto current = cli_version(run_core(host, {"--version"}).value_or(""));
  if (!current || !version_lt(*current, *available)) return {};
  return update_nudge(*current, *available);
}

}  // namespace

void on_user_prompt_submit(HookHost& host, const Payload& payload) {
  const std::string sid = payload_field(payload, "session_id");
  const std::string prompt = payload_field(payload, "prompt");
  const auto ambient = host.env_var("KIV_ENDPOINT_ID");
  const bool hosted = ambient && !ambient->empty();
  HookTrace trace;

  const std::string heal = late_activation_heal(host, payload, sid);
  trace.mark("late-heal");

  const ResolvedIdentity identity = resolve_identity(host, sid);
  const std::string& id = identity.id;
  const bool perched = !id.empty();
  if (!perched && hosted) {
    diag(host, "ambient $KIV_ENDPOINT_ID (" + text::log_quoted(*ambient) + ") refused for this session (" +
                   text::log_quoted(sid) + ") — no custody proof; no state written");
  }
  // Only a session that proved it owns the endpoint may hold its keys for a whole turn.
  if (perched && identity.source == IdentitySource::VerifiedEnv) gate_turn_begun(host, id);
  trace.mark("identity[" + std::string(source_name(identity.source)) + "]");

  TurnText turn;
  if (auto notice = role_edit_submission(host, prompt, id, sid)) {
    turn.append(*notice);
  } else {
    turn.append(slash_command_text(host, prompt, id, hosted ? LiveArm::Hosted : LiveArm::Normal));
  }
  turn.prepend(heal);
  const std::string key = skill_key(prompt);
  if (const auto bringup = bringup_for(host, payload, key, sid)) {
    // "ready" gets the bring-up alone; "live" leads with it, even before nothing.
    turn.replace(key == "ready" ? *bringup : *bringup + "\n" + turn.text());
  }
  trace.mark("skill");

  if (is_live_invocation(prompt)) {
    const std::string roster = run_core(host, {"endpoint", "list", "--show-all"}).value_or("");
    if (!text::trim_white_space(roster).empty()) turn.append(roster_block(roster));
  }
  trace.mark("live-roster");

  std::optional<std::string> consumed_wake;
  if (perched && core::is_wake_stub(prompt)) {
    const std::string park = core::wake_park_rel(id);
    const std::string directive = host.read_state(park).value_or(std::string(DEFAULT_WAKE_DIRECTIVE));
    turn.prepend("<kivc_wake>\n" + directive + "\n</kivc_wake>");
    consumed_wake = park;
  }
  trace.mark("wake");

  std::string drained;
  if (perched) {
    const auto envelopes = host.park_drain(id);
    drained = joined(envelopes);
    if (!drained.empty()) {
      turn.prepend(render_drained(envelopes));
    } else if (core::is_msg_stub(prompt)) {
      // Bodies still parked were held by another hook's drain (or arrived since): not yet delivered.
      turn.prepend(host.park_pending(id) ? stub_note_on_their_way() : stub_note());
    }
  }
  trace.mark("park-drain");

  if (perched) {
    run_core(host, core::state_args("busy", id, sid));
    trace.mark("busy");
    const std::string polled =
        run_core(host, core::adapter_api({"poll", id, "--session-id", sid, "--include-deferred"})).value_or("");
    trace.mark("poll");
    if (!polled.empty()) turn.append(core::render_frames(polled));
    turn.append(nudge_for(host, drained, polled));
    trace.mark("nudge");
    turn.append(reachability_notice(ReachForm::Turn));
  }

  const bool delivered = emit_capped(host, turn.text(), spill_path(host, sid));
  trace.mark("emit");

  // The directive stays armed until an answer that carried it went out.
  if (consumed_wake && delivered && host.emit_flushed()) host.write_state(*consumed_wake, "");
  if (perched) commit_delivered(host, id, delivered);
  trace.mark("commit");

  std::move(trace).finish(host, "UserPromptSubmit", id);
}

}  // namespace ckiv::hook
