#pragma once
// Free text inside a log line: between double quotes, with backslash, double
// quote, line feed, carriage return and tab escaped, so one value can never
// break or fake the line around it. The other control characters are written
// as the caller's log has always written them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ckiv::text {

enum class Controls {
  hex,    // \xNN for the other C0 controls and DEL
  blank,  // a blank for the other C0 controls and DEL
  json,   // a JSON literal: decoded as UTF-8 with replacement, C0, DEL, C1, U+2028 and U+2029 as \uXXXX
};

std::string log_quoted(std::string_view value, Controls controls = Controls::hex);
// Text from outside (another program's output, a damaged file) in a log line:
// as a JSON literal, cut to at most `max_bytes` of the value at a character
// boundary, a cut value followed by "…" and its whole size.
std::string log_quoted_prefix(std::string_view value, std::size_t max_bytes);
// Each value quoted, joined by ", ".
std::string log_quoted_list(const std::vector<std::string>& values);
inline std::string_view log_bool(bool value) { return value ? "true" : "false"; }
// A text inside a one-line message: CR and LF become blanks.
std::string one_line(std::string_view text);
// An absent text prints as "".
inline std::string printed_text(const std::optional<std::string>& text) {
  return log_quoted(text ? std::string_view(*text) : std::string_view(), Controls::json);
}

}  // namespace ckiv::text
