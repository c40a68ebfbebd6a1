#pragma once
// Diagnostic lines of translate on standard error.

#include <string>
#include <string_view>

namespace ckiv::translate {

inline constexpr std::string_view DIAG_PREFIX = "claude-kiv translate: ";

// A free-text value in a log line: between double quotes, backslash and
// quote escaped, LF, CR and TAB written as \n, \r and \t, other controls as
// blanks, so the line stays one line.
std::string log_quote(std::string_view text);

}  // namespace ckiv::translate
