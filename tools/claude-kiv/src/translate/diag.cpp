/*
 * Quotes text for a one-line log entry: wraps it in double quotes, escapes backslash, quote,
 * newline, return and tab, and writes any other control byte as a blank.
 */
#include "translate/diag.h"

namespace ckiv::translate {

std::string log_quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // The unsigned cast keeps bytes 0x80 and above from reading as negative, so UTF-8 passes
      // through unchanged.
      default: out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
  }
  out += '"';
  return out;
}

}  // namespace ckiv::translate
