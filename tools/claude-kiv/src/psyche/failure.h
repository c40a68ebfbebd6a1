#pragma once
// A failed inner turn, told to the daemon by exit status (95: the session is
// gone, reseed; 96: the account refused, an outage) and to a person by one
// report line carrying the bounded tails of both output streams.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace ckiv::psyche {

enum class FailureClass { SessionGone, AccountRefused, Generic };
std::ostream& operator<<(std::ostream& out, FailureClass failure);

inline constexpr int SESSION_GONE_EXIT = 95;
inline constexpr int ACCOUNT_REFUSED_EXIT = 96;
inline constexpr int GENERIC_EXIT = 1;
int exit_status(FailureClass failure);

// Only texts actually seen from Claude Code belong here.
inline constexpr std::string_view REFUSAL_SIGNATURES[] = {"spend limit"};
inline constexpr std::string_view SESSION_GONE_SIGNATURE = "no conversation found";

FailureClass classify_failure(bool is_first, std::string_view out, std::string_view err);

// "claude exited <how> — inner stderr tail: … — inner stdout tail: …"
std::string generic_detail(std::string_view how, std::string_view out, std::string_view err);
// "inner stderr tail: … — inner stdout tail: …"
std::string refusal_detail(std::string_view out, std::string_view err);

std::string refusal_line(std::string_view id, std::string_view detail);
std::string fail_line(std::string_view id, std::string_view detail);

}  // namespace ckiv::psyche
