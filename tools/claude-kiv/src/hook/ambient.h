#pragma once
// The ambient identity gate: refuses an inherited KIV_ENDPOINT_ID, and finds
// the session's host anchor (its Claude Code process).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_process.h"
#include "hook/host.h"
#include "platform/proc_table.h"

namespace ckiv::hook {

using core::HOST_BASENAMES;
using core::parse_pid;
using core::pid_is_live_host;
using platform::ProcRow;

// The host-anchor walk looks at no more than this many processes up the
// parent chain: a Claude Code process sits a few levels above its hook.
inline constexpr std::size_t ANCESTRY_WALK_LIMIT = 32;

// Whether the gate logs a refusal: a caller that asks on every tool event
// would repeat one line all session long.
enum class Refusals { logged, quiet };

std::optional<std::string> ambient_identity(HookHost& host, std::string_view cwd, Refusals refusals = Refusals::logged);
std::optional<std::string> nested_tree_owner(std::string_view cwd);
bool foreign_host_anchor(const std::optional<std::string>& exported_pid, const std::optional<std::string>& anchor,
                         bool exported_alive);
std::optional<std::string> host_anchor(const std::optional<std::string>& claude_ancestor,
                                       const std::optional<std::string>& dispatch_host);
bool is_plausible_pid(std::string_view text);
bool is_subagent(std::string_view agent_type);
std::optional<std::uint32_t> find_host_anchor(const std::vector<ProcRow>& rows, std::uint32_t start_pid,
                                              const std::vector<std::string>& host_basenames);

}  // namespace ckiv::hook
