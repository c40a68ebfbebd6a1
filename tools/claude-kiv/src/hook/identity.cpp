#include "hook/identity.h"

namespace ckiv::hook {

std::ostream& operator<<(std::ostream& out, const ResolvedIdentity& identity) {
  return out << "ResolvedIdentity{id=\"" << identity.id << "\", source=\"" << identity.source << "\"}";
}
ResolvedIdentity resolve_identity(HookHost&, std::string_view) { return {"", std::string(SOURCE_CORE_FALLBACK)}; }
std::optional<std::string> custody_fastpath(HookHost&, std::string_view) { return std::nullopt; }
std::string identity_fallback(HookHost&, std::string_view) { return {}; }
std::string whoami_self_id(std::string_view) { return {}; }
std::string sanitize_state_id(std::string_view) { return {}; }
std::string sid_state_rel(std::string_view) { return {}; }
std::string worker_state_rel(std::string_view) { return {}; }
std::string wake_park_rel(std::string_view) { return {}; }
std::string digest_cursor_rel(std::string_view) { return {}; }

}  // namespace ckiv::hook
