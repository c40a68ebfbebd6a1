#pragma once
// Reply classes of a core `send`, the adapter strings the core keeps, and the
// control payloads the hook self-sends.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

enum class SendOutcome { Sent, Queued, Deferred, Failed };
std::ostream& operator<<(std::ostream& out, SendOutcome outcome);

SendOutcome send_outcome(std::string_view reply);
bool send_landed(std::string_view reply);

std::string get_string(HookHost& host, std::string_view key);

std::string rename_payload(std::string_view name);
std::string wake_fire_payload();
std::string wake_arm_payload(std::string_view directive);
std::string role_edit_payload(std::string_view role, const std::optional<std::string>& description);

// send --from <id> <id> --json-payload <payload> --force-native, the short body on stdin.
void self_send_control(HookHost& host, std::string_view endpoint_id, std::string_view payload,
                       std::string_view body);

}  // namespace ckiv::hook
