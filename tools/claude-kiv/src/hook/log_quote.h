#pragma once
// Free text inside a hook log line: between double quotes, with backslash,
// double quote, line feed, carriage return and tab escaped, so one value can
// never break or fake the line around it.

#include <string>
#include <string_view>
#include <vector>

namespace ckiv::hook {

std::string log_quoted(std::string_view value);
// Each value quoted, joined by ", ".
std::string log_quoted_list(const std::vector<std::string>& values);
inline std::string_view log_bool(bool value) { return value ? "true" : "false"; }

}  // namespace ckiv::hook
