#pragma once
// Shared inputs of the SessionStart cases: a core that answers every adapter
// string with its key in brackets, and SessionStart payloads.

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "hook/payload.h"
#include "support/test_host.h"

namespace ckiv::testing {

// Whole argument lines answer from `lines`; any other `adapter get-string`
// key answers "[<key>]", and everything else "".
inline Runner keyed_core(std::map<std::string, std::string> lines = {}) {
  return [lines = std::move(lines)](const Args& args) -> OptText {
    if (auto it = lines.find(join_args(args)); it != lines.end()) return it->second;
    if (args.size() == 4 && args[0] == "adapter" && args[1] == "get-string") return "[" + args[3] + "]";
    return std::string();
  };
}

// A session whose environment carries endpoint cc-1, and that endpoint's carrier path.
inline constexpr const char* CARRIER = "state/session/cc-1.sid";
inline TestHost perched(Runner runner = keyed_core()) {
  return TestHost(std::move(runner)).with_env("KIV_ENDPOINT_ID", "cc-1");
}

inline hook::Payload start_payload(std::string source, std::string session_id,
                                   const std::map<std::string, std::string>& extra = {}) {
  hook::Payload payload = {{"hook_event_name", "SessionStart"},
                           {"source", std::move(source)},
                           {"session_id", std::move(session_id)},
                           {"cwd", "/work/proj"}};
  for (const auto& [key, value] : extra) payload[key] = value;
  return payload;
}

// The state writes of session-id carriers, leaving out every other state file.
inline std::vector<std::pair<std::string, std::string>> carrier_writes(const TestHost& env) {
  std::vector<std::pair<std::string, std::string>> writes;
  for (const auto& write : env.state_writes) {
    if (write.first.starts_with("state/session/")) writes.push_back(write);
  }
  return writes;
}

inline bool any_line_contains(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ckiv::testing
