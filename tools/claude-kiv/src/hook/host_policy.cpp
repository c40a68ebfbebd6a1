/*
 * Builds the HostPolicy the production host applies: the default context cap, the spill stem, the
 * ancestry walk limit, and process matching against HOST_BASENAMES.
 */
#include "hook/host_policy.h"

#include "hook/ambient.h"
#include "hook/cap/cap.h"

namespace ckiv::hook {

HostPolicy hook_policy() {
  HostPolicy policy;
  policy.context_cap = DEFAULT_CONTEXT_CAP;
  policy.spill_stem = &spill_stem;
  policy.ancestry_walk_limit = ANCESTRY_WALK_LIMIT;
  // The lambdas bind HOST_BASENAMES, so the host passes only process rows and a pid.
  policy.find_claude = [](const std::vector<platform::ProcRow>& rows, std::uint32_t start_pid) {
    return find_host_anchor(rows, start_pid, HOST_BASENAMES);
  };
  policy.parse_pid = &parse_pid;
  policy.is_live_claude = [](const std::vector<platform::ProcRow>& rows, std::string_view pid_text) {
    return pid_is_live_host(rows, pid_text, HOST_BASENAMES);
  };
  return policy;
}

}  // namespace ckiv::hook
