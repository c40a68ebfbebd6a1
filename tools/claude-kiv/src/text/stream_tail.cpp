/*
 * Builds the bounded one-line tail of a child's output. Invalid bytes become U+FFFD and blank
 * edges are trimmed. The cut falls on a character boundary, and inner runs of white space fold to
 * single blanks.
 */
#include "text/stream_tail.h"

#include "text/unicode.h"

namespace ckiv::text {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Each byte that decode_utf8 rejects becomes its own U+FFFD, so bytes E2 82 followed by an ASCII
// letter yield two replacements.
std::string valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    auto c = decode_utf8(bytes, at);
    if (c.valid) {
      text.append(bytes.substr(at, c.len));
    } else {
      text.append(REPLACEMENT);
    }
    at += c.len;
  }
  return text;
}

// Every run of white space becomes one blank; the text holds no run at either end.
std::string one_line(std::string_view text) {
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
  std::string decoded = valid_utf8(bytes);
  std::string_view text = trim_white_space(decoded);
  if (text.empty()) return "<EMPTY>";
  // For 600 trimmed bytes and cap 500, cut starts at 100; the loop below then moves it past any
  // continuation bytes so no character is split. The ellipsis adds three bytes beyond cap.
  std::size_t cut = cap < text.size() ? text.size() - cap : 0;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  std::string line = one_line(text.substr(cut));
  return cut > 0 ? "\xE2\x80\xA6" + line : line;
}

}  // namespace ckiv::text
