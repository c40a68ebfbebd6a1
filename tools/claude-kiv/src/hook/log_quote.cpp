/*
 * Quotes free text for hook log lines; log_quoted_list joins the quoted values with ", " and
 * returns "" for an empty list.
 */
#include "hook/log_quote.h"

#include <cstdio>

namespace ckiv::hook {

std::string log_quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become hex escapes, so byte 0x01 prints as \x01 and 0x7f as
        // \x7f; bytes from 0x80 upward pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string log_quoted_list(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) {
    if (!out.empty()) out += ", ";
    out += log_quoted(value);
  }
  return out;
}

}  // namespace ckiv::hook
