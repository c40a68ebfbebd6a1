/*
 * Detects a session that never ran SessionStart under this adapter and answers its first
 * unregistered prompt once. is_unregistered_session rules out empty ids, subagents, environments
 * carrying KIV_ENDPOINT_ID or RUK_SESSION_ID, and sessions whose registration mark holds their own
 * id. late_activation_heal then records the session as handled. If the session id and the claude
 * anchor are both plain, it seeds the core and returns the partial notice; otherwise it returns
 * the restart notice or nothing. mark_session_registered writes the mark SessionStart leaves, and
 * the notice builders only format text.
 */
#include "hook/late_activation.h"

#include "core/state_paths.h"
#include "hook/ambient.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/env_export.h"
#include "text/log_quote.h"

namespace ckiv::hook {

namespace {

// A 129-character id is refused even when every character in it is plain.
constexpr std::size_t PLAIN_ID_MAX = 128;

// An unset variable and one set to an empty value both count as absent.
bool set(const OptText& value) { return value && !value->empty(); }

}  // namespace

bool is_plain_id(std::string_view text) {
  if (text.empty() || text.size() > PLAIN_ID_MAX) return false;
  for (const char c : text) {
    // The checks use ASCII ranges, so a space, a shell sign such as '$' or ';', or any byte of a
    // non-ASCII character makes the text not plain: "abc-1.2_x" passes, "a b" fails.
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

bool is_unregistered_session(HookHost& host, const Payload& payload, std::string_view session_id) {
  if (session_id.empty()) return false;
  if (is_subagent(payload_field(payload, "agent_type"))) return false;
  if (set(host.env_var("KIV_ENDPOINT_ID"))) return false;
  if (set(host.env_var("RUK_SESSION_ID"))) return false;
  // The session counts as unregistered unless the mark reads back exactly this id; a missing mark,
  // or one holding another id, compares unequal.
  return host.read_state(core::registration_mark_rel(session_id)) != std::string(session_id);
}

std::string late_activation_heal(HookHost& host, const Payload& payload, std::string_view session_id) {
  if (!is_unregistered_session(host, payload, session_id)) return {};
  const std::string sid(session_id);
  // The late-heal state holds a single session id, the last one handled. A repeat prompt of that
  // session returns "" here, while a prompt of a different session overwrites it.
  if (host.read_state(core::late_heal_rel()).value_or("") == sid) return {};
  // This write comes before the plain-id check, so a session whose id is not plain is also logged
  // only once.
  host.write_state(core::late_heal_rel(), sid);
  // The notices put the session id and the anchor into commands the model
  // runs: anything but plain ids stays out of them.
  if (!is_plain_id(sid)) {
    diag(host, "LATE_ACTIVATION skipped — session id " + text::printed_text(sid) +
                   " is not a plain id, so no bring-up command may carry it; nothing seeded, no notice");
    return {};
  }
  const auto anchor = host_anchor(host.claude_ancestor_pid(), host.dispatch_host_pid());
  // Both values go into commands the model runs, so the anchor must be plain too; a missing or
  // unplain anchor falls through to the restart notice.
  if (anchor && is_plain_id(*anchor)) {
    // The seed's reply is not inspected: the partial notice follows whatever the core answered.
    run_core(host, {"api", "seed", "--pid", *anchor, "--session-id", sid});
    diag(host, "LATE_ACTIVATION heal — session " + text::log_quoted(sid) +
                   " never ran SessionStart under this adapter (activated mid-flight); seeded on anchor " + *anchor);
    return late_activation_partial_notice(sid, *anchor);
  }
  diag(host, "LATE_ACTIVATION UNHEALABLE — session " + text::log_quoted(sid) +
                 " never ran SessionStart under this adapter and no claude anchor resolves (dispatch host pid " +
                 text::printed_text(host.dispatch_host_pid()) +
                 "); a perch bound from here would take a synthetic session id and its digest would stay empty");
  return late_activation_restart_notice(sid);
}

// Inserts the session id and anchor exactly as given; late_activation_heal passes only plain ids,
// so they can stand inside the attribute quotes and the substitution text.
std::string late_activation_partial_notice(std::string_view session_id, std::string_view anchor) {
  std::string out = "<kivc_late_activation session=\"";
  out += session_id;
  out += "\" healed=\"partial\">\n";
  out +=
      "This Claude Code session started BEFORE the kivc adapter was active, so its SessionStart registration never "
      "ran. The adapter has now seeded the session, but it CANNOT write the session env mid-session, so "
      "`$RUK_SESSION_ID` and `$KIV_HOST_PID` stay EMPTY here for the rest of this session's life.\n";
  out +=
      "That matters at ONE moment: perch bringup. Without the session id in its env, core binds the perch to a "
      "synthetic session id (`sess-<pid>-<nanos>`), and that perch's digest can never locate a transcript — the "
      "endpoint reads as silent, with no error on either side. So wherever a bringup command reads them, substitute "
      "these VERBATIM: RUK_SESSION_ID=";
  out += session_id;
  out += " \u00b7 KIV_HOST_PID=";
  out += anchor;
  out += ". `/kivc:ready` and `/kivc:live` will restate the exact command when you invoke them.\n";
  out += "</kivc_late_activation>";
  return out;
}

std::string late_activation_restart_notice(std::string_view session_id) {
  std::string out = "<kivc_late_activation session=\"";
  out += session_id;
  out += "\" healed=\"false\">\n";
  out +=
      "RESTART REQUIRED. This Claude Code session started BEFORE the kivc adapter was active, so its SessionStart "
      "registration never ran, and no `claude` process anchor resolves from here — the adapter cannot register "
      "the session in place.\n";
  out +=
      "Until a FRESH session is started, do NOT bring a perch up from this one: `/kivc:ready` and `/kivc:live` would "
      "bind to a synthetic session id, and that perch's digest stays empty for good with no error on either side. "
      "`/reload-plugins` does NOT fix this — it reloads the hooks and skills (which is why everything else looks "
      "healthy) but never re-runs SessionStart. Neither does `/clear`.\n";
  out += "</kivc_late_activation>";
  return out;
}

// Leaves `<id>` and `<name>` as placeholders for the model to fill. The live form chains the seed
// and the listen command on the same pid and session id.
std::string late_activation_bringup(std::string_view session_id, std::string_view anchor) {
  const std::string sid(session_id);
  const std::string pid(anchor);
  std::string out = "<kivc_late_activation_bringup session=\"" + sid + "\">\n";
  out +=
      "This session is UNREGISTERED (activated mid-flight — no SessionStart ran), so it carries no "
      "`$RUK_SESSION_ID`. Bringup must pass the session id EXPLICITLY or core binds the perch to a synthetic id "
      "(`sess-<pid>-<nanos>`) whose digest can never find a transcript — a silent endpoint, no error either "
      "side.\n";
  out +=
      "ONE tool call — Monitor \u00b7 persistent: true \u00b7 description: \"\u00ab kiv event \u00bb\" \u00b7 command:\n";
  out += "RUK_SESSION_ID=" + sid + " kiv ready <id> --subnet <name>\n";
  out += "(`<id>` = the id the operator gave; drop `--subnet` on a single-subnet node.)\n";
  out += "Going LIVE instead of ready, same rule, one chained command:\n";
  out += "kiv api seed --pid " + pid + " --session-id " + sid +
         " && kiv api --adapter claude-kiv listen <id> --parent-pid " + pid + " --session-id " + sid +
         " --subnet <name>\n";
  out += "The other cure is a RESTART: a fresh session registers itself and needs none of this.\n";
  out += "</kivc_late_activation_bringup>";
  return out;
}

void mark_session_registered(HookHost& host, std::string_view session_id) {
  // An empty id writes no mark; is_unregistered_session never reports an empty id anyway.
  if (session_id.empty()) return;
  // A failed write is only logged; later prompts of this session then take the late-activation
  // path.
  if (!host.write_state(core::registration_mark_rel(session_id), std::string(session_id))) {
    diag(host, "could not write the registration mark of session " + text::printed_text(std::string(session_id)) +
                   " — its prompts will take it for a session activated mid-flight");
  }
}

}  // namespace ckiv::hook
