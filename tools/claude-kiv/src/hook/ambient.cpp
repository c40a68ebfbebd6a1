#include "hook/ambient.h"

namespace ckiv::hook {

const std::vector<std::string> HOST_BASENAMES = {"claude"};

std::optional<std::string> ambient_identity(HookHost&, std::string_view) { return std::nullopt; }
std::optional<std::string> nested_tree_owner(std::string_view) { return std::nullopt; }
bool foreign_host_anchor(const std::optional<std::string>&, const std::optional<std::string>&, bool) { return false; }
std::optional<std::string> host_anchor(const std::optional<std::string>&, const std::optional<std::string>&) {
  return std::nullopt;
}
bool is_plausible_pid(std::string_view) { return false; }
bool is_subagent(std::string_view agent_type) { return !agent_type.empty(); }
std::optional<std::uint32_t> find_host_anchor(const std::vector<ProcRow>&, std::uint32_t,
                                              const std::vector<std::string>&) {
  return std::nullopt;
}
bool pid_is_live_host(const std::vector<ProcRow>&, std::string_view, const std::vector<std::string>&) { return false; }

}  // namespace ckiv::hook
