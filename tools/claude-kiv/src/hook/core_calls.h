#pragma once
// Core commands that more than one handler runs through the host.

#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

// The adapter string the core keeps under `key`; "" when the core answers nothing.
std::string get_string(HookHost& host, std::string_view key);
// send --from <id> <id> --json-payload <payload> --force-native, the short body on stdin.
void self_send_control(HookHost& host, std::string_view endpoint_id, std::string_view payload,
                       std::string_view body);

}  // namespace ckiv::hook
