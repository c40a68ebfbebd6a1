/*
 * Decodes UTF-8 one character at a time and classifies Unicode White_Space, reading every
 * malformed byte as a one-byte non-space character. decode_utf8 is the single decoder: the trims,
 * contains_white_space and first_invalid all step through text with it. to_valid_utf8 pairs
 * first_invalid with invalid_subpart so each maximal malformed run becomes one U+FFFD. The trims
 * return views into the caller's text rather than copies.
 */
#include "text/unicode.h"

#include <cstdint>
#include <cstring>

namespace ckiv::text {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Space plus tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_space(unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); }

// Bytes of the maximal invalid subpart at `at`, where decode_utf8 failed: a
// lead byte and the continuation bytes a well-formed sequence could still
// have taken, else the one byte.
std::size_t invalid_subpart(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t len = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // The lead ranges and second-byte bounds match those in decode_utf8, so both agree on where a
  // sequence goes wrong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  // Only a second byte within bounds extends the subpart. E2 82 41 gives 2, so E2 82 becomes one
  // replacement; E0 80 gives 1, because E0 needs A0..BF next.
  std::size_t taken = 1;
  if (at + taken < text.size() && byte(at + taken) >= low && byte(at + taken) <= high) {
    ++taken;
    while (taken < len && at + taken < text.size() && is_continuation(byte(at + taken))) ++taken;
  }
  return taken;
}

// Index of the first byte at or after `from` that starts an invalid
// sequence, or text.size(). ASCII runs are skipped eight bytes at a time.
std::size_t first_invalid(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    // A word with no high bit set is eight ASCII bytes, all valid. Within eight bytes of the end,
    // the loop decodes one character at a time.
    if (at + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    const auto c = decode_utf8(text, at);
    if (!c.valid) return at;
    at += c.len;
  }
  return text.size();
}

}  // namespace

Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // ASCII decodes to itself. Lead bytes 80..C1 and F5..FF reach the final else below and read as
  // malformed.
  if (lead < 0x80) return {lead, 1, true};

  std::size_t len = 0;
  unsigned char low = 0x80;  // bounds of the second byte rule out overlongs, surrogates and > U+10FFFF
  unsigned char high = 0xBF;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    code = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text is malformed. The default Utf8Char has len 1, so
  // callers step one byte.
  if (text.size() - at < len) return {};
  const unsigned char second = byte(at + 1);
  if (second < low || second > high) return {};
  // C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  code = (code << 6) | (second & 0x3Fu);
  for (std::size_t i = 2; i < len; ++i) {
    const unsigned char next = byte(at + i);
    if (!is_continuation(next)) return {};
    code = (code << 6) | (next & 0x3Fu);
  }
  return {code, len, true};
}

bool is_white_space(char32_t code) {
  if (code < 0x80) return is_ascii_space(static_cast<unsigned char>(code));
  // These are the non-ASCII White_Space code points: U+0085, U+00A0, U+1680, U+2000..U+200A,
  // U+2028, U+2029, U+202F, U+205F and U+3000.
  switch (code) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return code >= 0x2000 && code <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = decode_utf8(text, at);
    // A malformed byte is not white space, so it ends the trim.
    if (!c.valid || !is_white_space(c.code)) break;
    at += c.len;
  }
  return text.substr(at);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end != 0) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_space(last)) break;
      --end;
      continue;
    }
    // Step back to the lead byte of the last character; a stray continuation
    // byte or a malformed tail is not whitespace and stops the trim.
    std::size_t start = end - 1;
    while (start != 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const auto c = decode_utf8(text, start);
    // The decoded character must end exactly at end. A text ending E3 80 80 (U+3000) decodes from
    // E3 with length 3 and is dropped; any other outcome keeps the bytes.
    if (!c.valid || start + c.len != end || !is_white_space(c.code)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

bool contains_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = decode_utf8(text, at);
    // Malformed bytes advance one at a time and never count as white space.
    if (c.valid && is_white_space(c.code)) return true;
    at += c.len;
  }
  return false;
}

}  // namespace ckiv::text

namespace ckiv::text {

// Blank means empty or only white space; a malformed byte makes the text not blank.
bool is_blank(std::string_view text) { return trim_white_space_start(text).empty(); }

bool is_valid_utf8(std::string_view text) { return first_invalid(text, 0) == text.size(); }

std::string to_valid_utf8(std::string_view text) {
  std::size_t bad = first_invalid(text, 0);
  // Already valid text is returned as a plain copy after the single scan.
  if (bad == text.size()) return std::string(text);
  std::string out;
  // The reservation leaves room for one replacement; further ones grow the string.
  out.reserve(text.size() + REPLACEMENT.size());
  std::size_t from = 0;
  while (bad < text.size()) {
    out.append(text.data() + from, bad - from);
    out += REPLACEMENT;
    // For a, E2, 82, b: bad is 1 and the subpart is 2 bytes, so out becomes a, U+FFFD, b, with the
    // scan resuming at the b.
    from = bad + invalid_subpart(text, bad);
    bad = first_invalid(text, from);
  }
  out.append(text.data() + from, text.size() - from);
  return out;
}

void make_valid_utf8(std::string& text) {
  // The check comes first so valid text is left untouched and no copy is built.
  if (first_invalid(text, 0) == text.size()) return;
  text = to_valid_utf8(text);
}

}  // namespace ckiv::text
