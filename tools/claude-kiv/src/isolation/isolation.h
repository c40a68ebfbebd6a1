#pragma once
// What every inner Claude Code turn of the adapter (psyche, echo-commune
// summarizer) carries so that no hook acts inside it: the isolation flags at
// the end of its arguments, and an environment in which the adapter's own
// hooks stand down and nothing can act as the endpoint. The configuration
// directory, and with it the account's login, is left as inherited.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ckiv::isolation {

inline constexpr std::string_view FALLBACK_SETTINGS = R"({"disableAllHooks":true})";

// "--safe-mode" when the installed claude accepts it, else
// "--settings" {"disableAllHooks":true}.
std::vector<std::string> isolation_flags(bool safe_mode_supported);

// The model, effort and permission flags every inner turn runs with, and the
// tools (comma-separated) it may use.
std::vector<std::string> inner_turn_flags(std::string_view tools);

// The hook guard the inner turn runs under, and the identity variables it must not inherit.
inline constexpr std::string_view GUARD_VAR = "KIV_PSYCHE_TURN";
inline constexpr std::array<std::string_view, 3> IDENTITY_VARS{"KIV_ENDPOINT_ID", "RUK_SESSION_ID", "KIV_AGENT_ID"};
std::vector<std::pair<std::string, std::string>> inner_turn_set();
std::vector<std::string> inner_turn_removed();

// True when `claude --help` output offers `flag` as a flag of its own.
bool help_offers(std::string_view help, std::string_view flag);

}  // namespace ckiv::isolation
