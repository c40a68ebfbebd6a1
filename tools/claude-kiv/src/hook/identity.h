#pragma once
// Which endpoint a Claude Code session acts for: the custody fast path
// (ambient id + session-id carrier) or the scrubbed `whoami --json` fallback.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

struct ResolvedIdentity {
  std::string id;      // "" when nothing resolved
  std::string source;  // "verified-env" or "core-fallback"
  bool operator==(const ResolvedIdentity&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ResolvedIdentity& identity);

inline constexpr std::string_view SOURCE_VERIFIED_ENV = "verified-env";
inline constexpr std::string_view SOURCE_CORE_FALLBACK = "core-fallback";

ResolvedIdentity resolve_identity(HookHost& host, std::string_view session_id);
std::optional<std::string> custody_fastpath(HookHost& host, std::string_view session_id);
std::string identity_fallback(HookHost& host, std::string_view session_id);
}  // namespace ckiv::hook
