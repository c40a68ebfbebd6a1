/*
 * Builds argument lists for the core's `kiv` tool. Example: state_args("idle", "e1", "s1") gives
 * api --adapter claude-kiv state idle e1 --session-id s1.
 */
#include "core/core_cmd.h"

namespace ckiv::core {

Args adapter_api(std::initializer_list<std::string_view> rest) {
  Args args{"api", "--adapter", "claude-kiv"};
  for (auto word : rest) args.emplace_back(word);
  return args;
}

Args state_args(std::string_view state, std::string_view id, std::string_view session_id) {
  return adapter_api({"state", state, id, "--session-id", session_id});
}

}  // namespace ckiv::core
