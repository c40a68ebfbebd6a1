#include "hook/events/session_start.h"

#include <optional>

#include "core/core_cmd.h"
#include "core/state_paths.h"
#include "hook/ambient.h"
#include "hook/cap/cap.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/env_export.h"
#include "hook/events/handlers.h"
#include "hook/gate_marks.h"
#include "hook/identity.h"
#include "hook/late_activation.h"
#include "hook/outbound/trail.h"
#include "hook/transcript_tail.h"
#include "text/log_quote.h"

namespace ckiv::hook {
namespace {

// Re-pins the perch to this session; answers the id once the core accepted it.
std::optional<std::string> bind_session(HookHost& host, const std::string& source, const std::string& id,
                                        const std::string& session_id, const std::string& transcript_path) {
  std::optional<std::string> registered;
  const std::string prior = carrier_sid(host, id);
  Args args = core::adapter_api({"bind", id, "--set-session-id", session_id});
  if (!prior.empty() && prior != session_id) args.insert(args.end(), {"--session-id", prior});
  const CoreResult result = try_run_core(host, args);
  if (result) {
    registered = id;
  } else {
    diag(host, "bind(" + source + ") re-pin FAILED for " + text::log_quoted(id) + ": " + result.error());
  }
  // Idle even after a refusal, so the endpoint can receive at once; but never
  // inside a session-limit window, where the watcher holds it busy.
  if (transcript_tail_is_session_limit(host, transcript_path)) {
    diag(host, "bind(" + source + ") " + text::log_quoted(id) +
                   " inside its session-limit window — bringup idle SKIPPED; the watcher holds busy until reset+60s");
  } else {
    run_core(host, core::state_args("idle", id, session_id));
  }
  return registered;
}

void seed_session(HookHost& host, const std::string& session_id) {
  const std::string anchor = session_host_anchor(host).value_or("");
  run_core(host, {"api", "seed", "--pid", anchor, "--session-id", session_id});
}

std::string choose_brief(HookHost& host, RegisterVerb verb, const std::optional<std::string>& ambient_id,
                         const std::string& session_id) {
  if (verb == RegisterVerb::Seed) {
    const auto listing = run_core(host, {"subnet", "status"}).value_or("");
    return has_peers(listing) ? noperch_brief(host) : std::string();
  }
  const std::string id = ambient_id ? *ambient_id : identity_fallback(host, session_id);
  if (id.empty()) return {};
  const std::string brief = perch_brief(host, id, ambient_id ? Hosting::KivHosted : Hosting::NotHosted);
  return append_resume(brief, resume_brief(host, id, session_id));
}

}  // namespace

std::string_view verb_name(RegisterVerb verb) {
  switch (verb) {
    case RegisterVerb::Seed: return "seed";
    case RegisterVerb::Bind: return "bind";
    case RegisterVerb::Boundary: return "boundary";
  }
  return "seed";
}

std::ostream& operator<<(std::ostream& out, RegisterVerb verb) { return out << verb_name(verb); }

RegisterVerb register_verb(std::string_view source, bool id_known) {
  if (source == "clear" || source == "compact") return RegisterVerb::Boundary;
  return id_known ? RegisterVerb::Bind : RegisterVerb::Seed;
}

void on_session_start(HookHost& host, const Payload& payload) {
  const std::string session_id = payload_field(payload, "session_id");
  const std::string source = payload_field(payload, "source");
  const std::string cwd = payload_field(payload, "cwd");

  if (const auto owner = nested_tree_owner(cwd)) {
    diag(host, "SessionStart(" + source + ") INERT — cwd sits inside " + text::log_quoted(*owner) +
                   "'s rukery/<id>/nested/ tree, so this is an inner session of that endpoint; no seed, no bind, no "
                   "boundary, no brief");
    return;
  }

  const auto ambient_id = ambient_identity(host, cwd);
  // Read once: the gate and the follow-ups both turn on it.
  const auto trigger = ambient_id && source == "compact"
                           ? compact_trigger(host, payload_field(payload, "transcript_path"))
                           : std::nullopt;
  if (ambient_id) {
    // The prompt is ready about 100 ms from now; translate waits out its settle on top.
    const std::string pid = session_host_anchor(host).value_or("");
    // An automatic compaction is a boundary inside a running turn: translate must not type into it.
    const bool mid_turn = trigger == "auto";
    update_gate(host, *ambient_id, [&](const core::Gate& gate, std::uint64_t now) {
      return mid_turn ? core::gate_started_mid_turn(gate, pid, now) : core::gate_started(gate, pid, now);
    });
  }
  const RegisterVerb verb = register_verb(source, ambient_id.has_value());

  std::optional<std::string> registered;
  if (verb == RegisterVerb::Boundary) {
    registered = boundary_rotation(host, source, ambient_id, session_id);
  } else if (verb == RegisterVerb::Bind) {
    registered = bind_session(host, source, *ambient_id, session_id, payload_field(payload, "transcript_path"));
  } else {
    seed_session(host, session_id);
  }

  // The carrier is the proof the next rotation presents, so it only ever holds
  // a session id the core accepted.
  if (registered && !host.write_state(core::sid_state_rel(*registered), session_id)) {
    diag(host, "could not persist the session id for " + text::log_quoted(*registered) +
                   " — the next /clear|compact rotation will lack its auth proof");
  }

  if (ambient_id) {
    if (source == "clear") {
      clear_followups(host, *ambient_id, session_id);
    } else if (source == "compact") {
      compact_followups(host, *ambient_id, session_id, trigger);
    }
  }

  export_session_env(host, session_id);
  // Later hooks never see those exports: the mark is how they know this
  // session registered here.
  mark_session_registered(host, session_id);

  if (is_subagent(payload_field(payload, "agent_type"))) return;

  // The endpoint this session serves came to its transcript: its scan follows
  // it there. A seeded session's endpoint is the one the core now names.
  std::optional<std::string> served = registered ? registered : ambient_id;
  if (!served && verb == RegisterVerb::Seed) {
    if (auto named = identity_fallback(host, session_id); !named.empty()) served = std::move(named);
  }
  if (served) note_arrival(host, *served, session_id, source, payload_field(payload, "transcript_path"));

  const std::string brief = choose_brief(host, verb, ambient_id, session_id);
  emit_capped_sessionstart(host, brief, spill_path(host, session_id));
}

}  // namespace ckiv::hook
