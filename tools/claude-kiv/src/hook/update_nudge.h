#pragma once
// Core update nudges: an EVENT frame from "kiv-update" names a newer core;
// when the local `kiv` is older, the turn tells the model to update.

#include <optional>
#include <string>
#include <string_view>

namespace ckiv::hook {

inline constexpr std::string_view UPDATE_SENDER = "kiv-update";

// The version announced by the first update notify in the text.
std::optional<std::string> parse_update_notify(std::string_view text);
// The first run of digits and dots that holds a dot, trailing dots dropped.
std::optional<std::string> parse_dotted_version(std::string_view text);
// The version in the output of `kiv --version`.
std::optional<std::string> cli_version(std::string_view text);
// Dotted versions compared part by part; a missing or unreadable part is 0.
bool version_lt(std::string_view a, std::string_view b);
std::string update_nudge(std::string_view current, std::string_view available);

}  // namespace ckiv::hook
