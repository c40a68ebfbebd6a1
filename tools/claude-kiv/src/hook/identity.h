#pragma once
// Which endpoint a Claude Code session acts for: the custody fast path
// (ambient id + session-id carrier) or the scrubbed `whoami --json` fallback.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hook/host.h"

namespace ckiv::hook {

// Where an endpoint id came from: custody proven from the environment and
// the session-id carrier (no core call), or the scrubbed `whoami --json`.
enum class IdentitySource { VerifiedEnv, CoreFallback };

inline constexpr std::string_view SOURCE_VERIFIED_ENV = "verified-env";
inline constexpr std::string_view SOURCE_CORE_FALLBACK = "core-fallback";

// "verified-env" or "core-fallback", as traces print it.
constexpr std::string_view source_name(IdentitySource source) {
  return source == IdentitySource::VerifiedEnv ? SOURCE_VERIFIED_ENV : SOURCE_CORE_FALLBACK;
}
std::ostream& operator<<(std::ostream& out, IdentitySource source);

struct ResolvedIdentity {
  std::string id;  // "" when nothing resolved
  IdentitySource source = IdentitySource::CoreFallback;
  bool operator==(const ResolvedIdentity&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ResolvedIdentity& identity);

// Whether a session counts as kiv-hosted: its hook environment holds a
// non-empty KIV_ENDPOINT_ID (gated or not, as each caller decides).
enum class Hosting { NotHosted, KivHosted };

// The inherited identity variables a child of an unproven session runs without:
// the core would answer as either one, KIV_AGENT_ID without a perch check.
inline const std::vector<std::string> AMBIENT_IDENTITY_VARS{"KIV_ENDPOINT_ID", "KIV_AGENT_ID"};
// Whether the hook's environment carries one of them (non-empty).
bool inherits_identity(HookHost& host);
// A core command that answers for the payload's session alone, as `whoami` is run: RUK_SESSION_ID is the
// payload's session id (taken out when there is none) and the inherited identity variables are taken out.
CoreCall session_scoped(Args args, std::string_view session_id);

ResolvedIdentity resolve_identity(HookHost& host, std::string_view session_id);
std::optional<std::string> custody_fastpath(HookHost& host, std::string_view session_id);
std::string identity_fallback(HookHost& host, std::string_view session_id);
}  // namespace ckiv::hook
