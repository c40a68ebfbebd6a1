/*
 * Quotes a value for a log line in one of three modes. Only json first makes the text valid UTF-8
 * and decodes it; hex and blank work byte by byte, so bytes above 0x7f pass through unchanged.
 */
#include "text/log_quote.h"

#include "text/unicode.h"

namespace ckiv::text {

std::string log_quoted(std::string_view value, Controls controls) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string valid;
  if (controls == Controls::json) {
    valid = to_valid_utf8(value);
    value = valid;
  }
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (std::size_t at = 0; at < value.size();) {
    char32_t code = static_cast<unsigned char>(value[at]);
    std::size_t len = 1;
    // In json mode a multibyte character is taken whole, so C1 and separator code points can be
    // matched and copied intact.
    if (controls == Controls::json && code >= 0x80) {
      const auto c = decode_utf8(value, at);
      code = c.code;
      len = c.len;
    }
    switch (code) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // DEL and, in JSON, the C1 controls steer terminals as much as C0
        // does; the Unicode line and paragraph separators break lines.
        if (controls == Controls::json && (code == 0x2028 || code == 0x2029)) {
          out += code == 0x2028 ? "\\u2028" : "\\u2029";
        } else if (code < 0x20 || code == 0x7f || (controls == Controls::json && code >= 0x80 && code <= 0x9f)) {
          switch (controls) {
            case Controls::blank: out += ' '; break;
            case Controls::hex: out += "\\x"; break;
            case Controls::json: out += "\\u00"; break;
          }
          if (controls != Controls::blank) {
            out += HEX[code >> 4];
            out += HEX[code & 0xF];
          }
        } else {
          out.append(value.substr(at, len));
        }
    }
    at += len;
  }
  out += '"';
  return out;
}

std::string log_quoted_prefix(std::string_view value, std::size_t max_bytes) {
  if (value.size() <= max_bytes) return log_quoted(value, Controls::json);
  std::size_t cut = max_bytes;
  // Back to the start of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return log_quoted(value.substr(0, cut), Controls::json) + "\u2026 (" + std::to_string(value.size()) + " bytes)";
}

std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::string log_quoted_list(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) {
    if (!out.empty()) out += ", ";
    // Each value is quoted in the default hex mode, so non-ASCII bytes pass through undecoded.
    out += log_quoted(value);
  }
  return out;
}

}  // namespace ckiv::text
