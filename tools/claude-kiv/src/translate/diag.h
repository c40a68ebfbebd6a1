#pragma once
// Diagnostic lines of translate on standard error.

#include <string>
#include <string_view>

#include "text/log_quote.h"

namespace ckiv::translate {

inline constexpr std::string_view DIAG_PREFIX = "claude-kiv translate: ";

// Translate's log has always written the other controls as blanks.
inline std::string log_quote(std::string_view text) { return text::log_quoted(text, text::Controls::blank); }

}  // namespace ckiv::translate
