#pragma once
// JSON string-body escaping: the five named escapes, every other control
// character as \u00XX, everything else (UTF-8 included) as it is.

#include <string>
#include <string_view>

namespace ckiv::text {

std::string json_escape(std::string_view text);
// Appends the escaped text, for callers building a larger document.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace ckiv::text
