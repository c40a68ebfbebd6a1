#include "text/stream_tail.h"

#include "text/unicode.h"

namespace ckiv::text {

namespace {

// Every run of white space becomes one blank; the text holds no run at either end.
std::string collapse_white_space(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  bool gap = false;
  for (std::size_t at = 0; at < text.size();) {
    auto c = decode_utf8(text, at);
    if (c.valid && is_white_space(c.code)) {
      gap = true;
    } else {
      if (gap && !line.empty()) line += ' ';
      gap = false;
      line.append(text.substr(at, c.len));
    }
    at += c.len;
  }
  return line;
}

}  // namespace

std::string stream_tail(std::string_view bytes, std::size_t cap) {
  std::string decoded = to_valid_utf8(bytes);
  std::string_view text = trim_white_space(decoded);
  if (text.empty()) return "<EMPTY>";
  std::size_t cut = cap < text.size() ? text.size() - cap : 0;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  std::string line = collapse_white_space(text.substr(cut));
  return cut > 0 ? "\xE2\x80\xA6" + line : line;
}

}  // namespace ckiv::text
