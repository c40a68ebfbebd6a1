#pragma once
// Word-at-a-time byte searches for the text services that run over whole
// message bodies on every hook call; byte loops alone were the bottleneck.

#include <string.h>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <string_view>

namespace ckiv::text::scan {

inline constexpr std::uint64_t ONES = 0x0101010101010101ULL;
inline constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Non-zero when some byte of the word is zero.
constexpr std::uint64_t has_zero(std::uint64_t word) { return (word - ONES) & ~word & HIGHS; }
// Non-zero when some byte of the word equals `byte`.
constexpr std::uint64_t has_byte(std::uint64_t word, unsigned char byte) { return has_zero(word ^ (ONES * byte)); }
// Non-zero when some byte of the word is below `limit` (limit at most 128).
constexpr std::uint64_t has_below(std::uint64_t word, unsigned char limit) {
  return (word - ONES * limit) & ~word & HIGHS;
}

// Index of the first flagged byte in a word loaded at `at`. Only the lowest
// flag of each mask is exact (borrows can set higher ones), which is all this reads.
inline std::size_t first_flagged(std::uint64_t mask, std::size_t at) {
  if constexpr (std::endian::native == std::endian::little) {
    return at + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return at;  // callers finish with a byte loop from here
  }
}

constexpr bool needs_json_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Index of the first byte at or after `from` that a JSON string body must
// escape, or text.size().
inline std::size_t find_json_special(std::string_view text, std::size_t from) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i + 8 <= n) {
    const std::uint64_t w = load8(p + i);
    const std::uint64_t mask = has_below(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\');
    if (mask != 0) {
      i = first_flagged(mask, i);
      break;
    }
    i += 8;
  }
  for (; i < n; ++i) {
    if (needs_json_escape(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

// Index of the first `a` or `b` at or after `from`, or text.size().
inline std::size_t find_either(std::string_view text, std::size_t from, char a, char b) {
  const char* p = text.data();
  const std::size_t n = text.size();
  const auto ua = static_cast<unsigned char>(a);
  const auto ub = static_cast<unsigned char>(b);
  std::size_t i = from;
  while (i + 8 <= n) {
    const std::uint64_t w = load8(p + i);
    const std::uint64_t mask = has_byte(w, ua) | has_byte(w, ub);
    if (mask != 0) {
      i = first_flagged(mask, i);
      break;
    }
    i += 8;
  }
  for (; i < n; ++i) {
    if (p[i] == a || p[i] == b) return i;
  }
  return n;
}

// Visits the lines of `text` from the last to the first (a carriage return
// before the line feed dropped) until `visit` answers a value, and answers
// it. Transcripts run to hundreds of megabytes while the answers sit in the
// last few lines, so the older part of the text is never looked at.
template <class Visit>
auto scan_lines_backwards(std::string_view text, Visit visit) -> decltype(visit(text)) {
  while (!text.empty()) {
#if defined(__GLIBC__)
    const void* feed = ::memrchr(text.data(), '\n', text.size());
    const std::size_t at =
        feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) : std::string_view::npos;
#else
    const std::size_t at = text.rfind('\n');
#endif
    std::string_view line = text;
    if (at != std::string_view::npos) {
      line = text.substr(at + 1);
      text = text.substr(0, at);
    } else {
      text = {};
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto verdict = visit(line)) return verdict;
  }
  return {};
}

}  // namespace ckiv::text::scan
