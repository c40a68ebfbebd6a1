/*
 * Resolves which endpoint a hook session speaks for. resolve_identity first tries
 * custody_fastpath, which accepts the ambient KIV_ENDPOINT_ID only when that endpoint's stored
 * session id equals this session's id exactly. Otherwise identity_fallback asks the core's whoami
 * through session_scoped, which removes the inherited identity variables and pins RUK_SESSION_ID
 * to this session. An empty session id gives no id on either path.
 */
#include "hook/identity.h"

#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "core/state_paths.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

std::ostream& operator<<(std::ostream& out, IdentitySource source) { return out << source_name(source); }

std::ostream& operator<<(std::ostream& out, const ResolvedIdentity& identity) {
  return out << "ResolvedIdentity{id=\"" << identity.id << "\", source=\"" << identity.source << "\"}";
}

bool inherits_identity(HookHost& host) {
  // A variable that is set but empty does not count as inherited.
  for (const auto& name : AMBIENT_IDENTITY_VARS) {
    if (auto value = host.env_var(name); value && !value->empty()) return true;
  }
  return false;
}

CoreCall session_scoped(Args args, std::string_view session_id) {
  // Every ambient identity variable is removed from the core's environment; RUK_SESSION_ID is then
  // set to this session, or removed when the session id is empty.
  CoreCall call{std::move(args), std::nullopt, {}, AMBIENT_IDENTITY_VARS};
  if (session_id.empty()) {
    call.removed.emplace_back("RUK_SESSION_ID");
  } else {
    call.set.emplace_back("RUK_SESSION_ID", session_id);
  }
  return call;
}

ResolvedIdentity resolve_identity(HookHost& host, std::string_view session_id) {
  if (auto id = custody_fastpath(host, session_id)) return {std::move(*id), IdentitySource::VerifiedEnv};
  return {identity_fallback(host, session_id), IdentitySource::CoreFallback};
}

std::optional<std::string> custody_fastpath(HookHost& host, std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  auto ambient = host.env_var("KIV_ENDPOINT_ID");
  // An unset or empty KIV_ENDPOINT_ID never reaches the state read.
  if (!ambient || ambient->empty()) return std::nullopt;
  // The carrier is compared exactly as SessionStart wrote it: a descendant
  // session's id never matches its ancestor's carrier.
  const auto carrier = host.read_state(core::sid_state_rel(*ambient)).value_or("");
  // A missing carrier file reads as "", which never equals the non-empty session id, so an
  // endpoint without a carrier is refused.
  if (carrier != session_id) return std::nullopt;
  return ambient;
}

std::string identity_fallback(HookHost& host, std::string_view session_id) {
  if (session_id.empty()) return {};
  const std::string sid(session_id);
  if (auto inherited = host.env_var("RUK_SESSION_ID"); inherited && !inherited->empty() && *inherited != sid) {
    diag(host, "ambient $RUK_SESSION_ID (" + text::log_quoted(*inherited) +
                   ") refused — identity resolves from this payload's session (" + text::log_quoted(sid) +
                   "); a descendant session must not answer as its ancestor");
  }
  // An inherited KIV_ENDPOINT_ID outranks the session id in the core's answer.
  const auto run = host.run_core(session_scoped({"whoami", "--json"}, sid));
  // A core run that did not exit with status 0 hands whoami_self_id an empty text instead of its
  // output.
  return core::whoami_self_id(run.exited_zero() ? run.out : std::string());
}

}  // namespace ckiv::hook
