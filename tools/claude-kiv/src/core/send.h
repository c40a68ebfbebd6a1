#pragma once
// Reply classes of a core `send` and the control payloads the hook self-sends.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace ckiv::core {

enum class SendOutcome { Sent, Queued, Deferred, Failed };
std::ostream& operator<<(std::ostream& out, SendOutcome outcome);

SendOutcome send_outcome(std::string_view reply);
bool send_landed(std::string_view reply);

std::string rename_payload(std::string_view name);
std::string wake_fire_payload();
std::string wake_arm_payload(std::string_view directive);
std::string role_edit_payload(std::string_view role, const std::optional<std::string>& description);

}  // namespace ckiv::core
