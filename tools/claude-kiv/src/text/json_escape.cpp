/*
 * Escapes text for a JSON string body by copying the runs between special bytes whole and
 * replacing each special byte, with find_json_special doing the word-at-a-time search.
 */
#include "text/json_escape.h"

#include "text/scan.h"

namespace ckiv::text {

namespace {

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\\': out.append("\\\\", 2); return;
    case '"': out.append("\\\"", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: break;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  const char code[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
  out.append(code, sizeof code);
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = scan::find_json_special(text, 0); i < text.size(); i = scan::find_json_special(text, i + 1)) {
    out.append(text.data() + run, i - run);
    append_escape(out, static_cast<unsigned char>(text[i]));
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string json_escape(std::string_view text) {
  std::string out;
  // Extra room is left for a few escapes; text with more of them only makes the string grow.
  out.reserve(text.size() + text.size() / 16 + 16);
  append_json_escaped(out, text);
  return out;
}

}  // namespace ckiv::text
