#include "hook/identity.h"

#include <nlohmann/json.hpp>

#include "stub/unicode.h"

namespace ckiv::hook {

namespace {

std::string state_rel(std::string_view folder, std::string_view id, std::string_view extension) {
  std::string path = "state/";
  path += folder;
  path += '/';
  path += sanitize_state_id(id);
  path += extension;
  return path;
}

bool is_state_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ResolvedIdentity& identity) {
  return out << "ResolvedIdentity{id=\"" << identity.id << "\", source=\"" << identity.source << "\"}";
}

ResolvedIdentity resolve_identity(HookHost& host, std::string_view session_id) {
  if (auto id = custody_fastpath(host, session_id)) return {std::move(*id), std::string(SOURCE_VERIFIED_ENV)};
  return {identity_fallback(host, session_id), std::string(SOURCE_CORE_FALLBACK)};
}

std::optional<std::string> custody_fastpath(HookHost& host, std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  auto ambient = host.env_var("KIV_ENDPOINT_ID");
  if (!ambient || ambient->empty()) return std::nullopt;
  // The carrier is compared exactly as SessionStart wrote it: a descendant
  // session's id never matches its ancestor's carrier.
  const auto carrier = host.read_state(sid_state_rel(*ambient)).value_or("");
  if (carrier != session_id) return std::nullopt;
  return ambient;
}

std::string identity_fallback(HookHost& host, std::string_view session_id) {
  if (session_id.empty()) return {};
  const std::string sid(session_id);
  if (auto inherited = host.env_var("RUK_SESSION_ID"); inherited && !inherited->empty() && *inherited != sid) {
    host.log("claude-kiv hook: ambient $RUK_SESSION_ID (" + *inherited +
             ") refused \u2014 identity resolves from this payload's session (" + sid +
             "); a descendant session must not answer as its ancestor");
  }
  // An inherited KIV_ENDPOINT_ID outranks the session id in the core's answer,
  // and KIV_AGENT_ID is answered without a perch check: both must go.
  const auto reply = host.run_core_with_env({"whoami", "--json"}, std::nullopt, {{"RUK_SESSION_ID", sid}},
                                            {"KIV_ENDPOINT_ID", "KIV_AGENT_ID"});
  return whoami_self_id(reply.value_or(""));
}

std::string whoami_self_id(std::string_view reply) {
  reply = stub::trim_white_space(reply);
  // nlohmann's parser keeps its own stack, so a hostile nesting depth cannot
  // overflow ours; a parse failure comes back as a discarded value.
  const auto value = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
  if (!value.is_object()) return {};
  if (auto id = value.find("id"); id != value.end() && id->is_string()) return id->get<std::string>();
  if (auto self = value.find("self"); self != value.end() && self->is_object()) {
    if (auto id = self->find("id"); id != self->end() && id->is_string()) return id->get<std::string>();
  }
  return {};
}

std::string sanitize_state_id(std::string_view id) {
  std::string kept;
  kept.reserve(id.size());
  for (char c : id) {
    if (is_state_id_char(c)) kept += c;
  }
  return kept;
}

std::string sid_state_rel(std::string_view endpoint_id) { return state_rel("session", endpoint_id, ".sid"); }
std::string worker_state_rel(std::string_view agent_id) { return state_rel("worker", agent_id, ".wid"); }
std::string wake_park_rel(std::string_view endpoint_id) { return state_rel("wake", endpoint_id, ".park"); }
std::string digest_cursor_rel(std::string_view endpoint_id) { return state_rel("digest", endpoint_id, ".pos"); }

}  // namespace ckiv::hook
