#include "hook/send.h"

namespace ckiv::hook {

std::ostream& operator<<(std::ostream& out, SendOutcome) { return out; }
SendOutcome send_outcome(std::string_view) { return SendOutcome::Failed; }
bool send_landed(std::string_view) { return false; }
std::string get_string(HookHost&, std::string_view) { return {}; }
std::string rename_payload(std::string_view) { return {}; }
std::string wake_fire_payload() { return {}; }
std::string wake_arm_payload(std::string_view) { return {}; }
std::string role_edit_payload(std::string_view, const std::optional<std::string>&) { return {}; }
void self_send_control(HookHost&, std::string_view, std::string_view, std::string_view) {}

}  // namespace ckiv::hook
