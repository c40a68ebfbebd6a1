#include "hook/core_calls.h"

namespace ckiv::hook {

std::string get_string(HookHost& host, std::string_view key) {
  return host.run_core({"adapter", "get-string", "claude-kiv", std::string(key)}, std::nullopt, {}).value_or("");
}

void self_send_control(HookHost& host, std::string_view endpoint_id, std::string_view payload,
                       std::string_view body) {
  const std::string id(endpoint_id);
  host.run_core({"send", "--from", id, id, "--json-payload", std::string(payload), "--force-native"},
                std::string(body), {});
}

}  // namespace ckiv::hook
