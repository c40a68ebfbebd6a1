#include "hook/payload.h"

namespace ckiv::hook {

std::string payload_field(const Payload&, std::string_view) { return {}; }
std::string payload_nested(const Payload&, std::string_view, std::string_view) { return {}; }
bool payload_flag(const Payload&, std::string_view) { return false; }
std::string json_escape(std::string_view text) { return std::string(text); }
std::string pretool_envelope(std::string_view) { return {}; }
std::string sessionstart_envelope(std::string_view) { return {}; }

}  // namespace ckiv::hook
