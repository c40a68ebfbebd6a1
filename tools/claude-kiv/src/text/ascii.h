#pragma once
// ASCII-only helpers: letter case and unsigned decimal numbers. Bytes outside
// ASCII pass through untouched, so UTF-8 text is never bent.

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ckiv::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Decimal digits only, the whole text, no overflow; one leading '+' is
// accepted when `allow_plus` (pid texts may carry it).
template <typename T>
std::optional<T> parse_unsigned(std::string_view text, bool allow_plus = false) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace ckiv::text
