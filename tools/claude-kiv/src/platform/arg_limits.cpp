/*
 * Checks an argument list against the kernel's per-argument and total limits, counting each
 * argument together with its terminating NUL.
 */
#include "platform/arg_limits.h"

namespace ckiv::platform {

std::optional<std::string> arg_list_refusal(const std::vector<std::string>& args) {
  std::size_t total = 0;
  for (const auto& arg : args) {
    // With its NUL, an argument of MAX_ARG_BYTES - 1 bytes already reaches the limit and is
    // refused.
    if (arg.size() + 1 >= MAX_ARG_BYTES) {
      return "an argument of " + std::to_string(arg.size()) + " bytes is too long for a command line";
    }
    total += arg.size() + 1;
  }
  if (total > MAX_ARGS_TOTAL_BYTES) {
    return "the arguments total " + std::to_string(total) + " bytes, too long for a command line";
  }
  return std::nullopt;
}

}  // namespace ckiv::platform
