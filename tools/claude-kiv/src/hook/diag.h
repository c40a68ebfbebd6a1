#pragma once
// Every hook diagnostic is one line that starts with the hook's prefix.

#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

inline constexpr std::string_view HOOK_PREFIX = "claude-kiv hook: ";

// "claude-kiv hook: " + message
inline std::string hook_line(std::string_view message) {
  std::string line;
  line.reserve(HOOK_PREFIX.size() + message.size());
  line += HOOK_PREFIX;
  line += message;
  return line;
}

// Logs one prefixed line through the host.
inline void diag(HookHost& host, std::string_view message) { host.log(hook_line(message)); }

}  // namespace ckiv::hook
