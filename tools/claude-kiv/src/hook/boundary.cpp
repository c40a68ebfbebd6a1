/*
 * Carries an endpoint across a session boundary. boundary_rotation asks the core to move the
 * endpoint from its recorded prior session id to the new one. clear_followups and
 * compact_followups then mark it idle: after a clear they send the rename and the wake fire, and
 * after a compact they redrive a pending park. compact_trigger reads the transcript backward for
 * the last compaction boundary record so compact_followups can tell an auto compact from the rest.
 * Failures are reported through diag lines, and the functions carry on or return nullopt rather
 * than stop the hook.
 */
#include "hook/boundary.h"

#include <nlohmann/json.hpp>

#include "core/core_cmd.h"
#include "core/send.h"
#include "core/state_paths.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/identity.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {
namespace {

// A boundary record's trigger; nullopt when the line is no boundary record,
// an empty optional inside when it is one without a textual trigger.
std::optional<std::optional<std::string>> boundary_record_trigger(std::string_view line) {
  // The substring test is a cheap prefilter, so ordinary lines are never handed to the JSON
  // parser. Parse errors come back as a discarded value, not an exception.
  if (line.find("compact_boundary") == std::string_view::npos) return std::nullopt;
  const auto record = nlohmann::json::parse(line, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const auto subtype = record.find("subtype");
  if (subtype == record.end() || !subtype->is_string() ||
      subtype->get_ref<const std::string&>() != "compact_boundary") {
    return std::nullopt;
  }
  const auto meta = record.find("compactMetadata");
  // From here on the line is a boundary record. Missing or non-object metadata, or a non-string
  // trigger, gives the inner empty optional, not the outer nullopt that would let the walk
  // continue.
  if (meta == record.end() || !meta->is_object()) return std::optional<std::string>{};
  const auto trigger = meta->find("trigger");
  if (trigger == meta->end() || !trigger->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{trigger->get<std::string>()};
}

}  // namespace

std::string carrier_sid(HookHost& host, std::string_view endpoint_id) {
  // A missing state file reads as the empty string, which boundary_rotation takes as having no
  // prior-session proof.
  return host.read_state(core::sid_state_rel(endpoint_id)).value_or("");
}

std::optional<std::string> compact_trigger(HookHost& host, std::string_view transcript_path) {
  // An empty path leaves nothing to read, so the trigger stays undetermined.
  if (transcript_path.empty()) return std::nullopt;
  // The last boundary record decides alone; only lines naming the subtype are
  // parsed, and the walk from the end stops at the first one.
  std::optional<std::string> trigger;
  host.read_lines_backward(std::string(transcript_path), [&trigger](std::string_view line) {
    auto record = boundary_record_trigger(line);
    // A boundary record ends the walk whether or not its trigger is known. Lines that are not
    // boundary records leave trigger as it is and keep the walk going.
    if (record) trigger = std::move(*record);
    return record.has_value();
  });
  return trigger;
}

std::optional<std::string> boundary_rotation(HookHost& host, std::string_view source,
                                             const std::optional<std::string>& ambient_id,
                                             std::string_view session_id) {
  // The ambient id wins; otherwise the fallback resolves one from the session id, and an empty
  // result leaves no endpoint to rotate.
  const std::string id = ambient_id ? *ambient_id : identity_fallback(host, session_id);
  const std::string src(source);
  if (id.empty()) {
    diag(host, "boundary(" + src +
                   ") SKIPPED — no endpoint id resolvable; the perch stays pinned to the departed session id and will "
                   "strand (AUTH_REFUSED on every id-scoped call)");
    return std::nullopt;
  }
  const std::string prior = carrier_sid(host, id);
  // The base call names the source, the endpoint and the new session. The old session id is added
  // as --session-id only when the state file held one.
  Args args = core::adapter_api({"boundary", source, id, "--to-session-id", session_id});
  if (prior.empty()) {
    diag(host,
         "boundary(" + src + ") for " + text::log_quoted(id) +
             " has no prior-session proof (state file absent) — attempting unproven rotation; expect AUTH_REFUSED "
             "on kiv-core >=0.19");
  } else {
    args.insert(args.end(), {"--session-id", prior});
  }
  // On success the endpoint id is returned for the follow-ups; a core error is logged and yields
  // nullopt.
  const CoreResult result = try_run_core(host, args);
  if (!result) {
    diag(host, "boundary(" + src + ") rotation FAILED for " + text::log_quoted(id) + ": " + result.error());
    return std::nullopt;
  }
  return id;
}

void clear_followups(HookHost& host, std::string_view endpoint_id, std::string_view session_id) {
  // The endpoint is set idle under the new session before either self-send.
  run_core(host, core::state_args("idle", endpoint_id, session_id));
  const auto name = host.env_var("KIV_SESSION_NAME");
  // A name of only (Unicode) whitespace would rename the session to nothing visible.
  if (!name || text::trim_white_space(*name).empty()) {
    diag(host,
         "RENAME_SKIP:no-name — $KIV_SESSION_NAME absent/blank (pre-0.14.1 spawn?); the post-clear session "
         "stays unnamed until this endpoint respawns");
  } else {
    // The translator only stashes the rename; the fire below is what types it.
    if (const auto sent = self_send_control(host, endpoint_id, core::rename_payload(*name), "boundary rename"); !sent) {
      diag(host, "RENAME FAILED — the rename self-send of " + text::log_quoted(endpoint_id) +
                     " failed: " + sent.error() + "; the post-clear session stays unnamed");
    }
  }
  // The wake fire is sent even when the rename failed or was skipped. It goes last because it is
  // what types a stashed rename and any armed wake.
  if (const auto sent = self_send_control(host, endpoint_id, core::wake_fire_payload(), "wake fire"); !sent) {
    diag(host, "WAKE_FIRE FAILED — the wake_fire self-send of " + text::log_quoted(endpoint_id) + " failed: " +
                   sent.error() + "; neither the rename nor an armed wake is typed until the next /clear");
  }
}

void compact_followups(HookHost& host, std::string_view endpoint_id, std::string_view session_id,
                       const std::optional<std::string>& trigger) {
  const std::string id(endpoint_id);
  // An auto trigger means the compaction happened mid-turn, so nothing is changed. A manual
  // trigger, any other text, or an undetermined trigger all go on to the idle and redrive steps.
  if (trigger == "auto") {
    diag(host, "compact(" + text::log_quoted(id) +
                   ") trigger=auto — mid-turn boundary, no idle/redrive (the running turn's next tool call drains the "
                   "park)");
    return;
  }
  if (!trigger) {
    diag(host, "compact(" + text::log_quoted(id) +
                   ") trigger UNDETERMINED — healing anyway (stuck-ACTIVE beats one queued stub turn)");
  }
  run_core(host, core::state_args("idle", endpoint_id, session_id));
  // With no park pending there is nothing to redrive, and the idle state alone is the heal.
  if (!host.park_pending(id)) return;
  // The park stays untouched: the turn this message starts drains and commits it.
  const auto reply =
      run_core_send(host, {"send", "--from", id, id, "--force-native"}, std::string(COMPACT_REDRIVE_BODY));
  // The redrive goes from the endpoint to itself with --force-native and COMPACT_REDRIVE_BODY as
  // its body. Its reply is trimmed and capped at CORE_ERROR_LOG_BYTES for the log, and a missing
  // reply is logged as empty text.
  diag(host, "compact(" + text::log_quoted(id) + ") park redrive self-send → " +
                 text::log_quoted_prefix(text::trim_white_space(reply.value_or("")), CORE_ERROR_LOG_BYTES));
}

}  // namespace ckiv::hook
