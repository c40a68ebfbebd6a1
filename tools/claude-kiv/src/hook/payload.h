#pragma once
// Reading hook payload fields and writing the JSON answer envelopes.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace ckiv::hook {

using Payload = nlohmann::json;

// A top-level string member, or "" for anything else.
std::string payload_field(const Payload& payload, std::string_view key);
// A string member of an object member, or "" for anything else.
std::string payload_nested(const Payload& payload, std::string_view outer, std::string_view inner);
// A boolean member; absent or not a boolean reads as false.
bool payload_flag(const Payload& payload, std::string_view key);

// The answer envelope of a hook event carrying additionalContext; "" for no context.
std::string context_envelope(std::string_view event, std::string_view context);
std::string pretool_envelope(std::string_view context);
std::string sessionstart_envelope(std::string_view context);

}  // namespace ckiv::hook
