/*
 * Validates one JSON value in a single pass without building a tree, then answers lookups over the
 * validated text. scan_json_value runs check_value, which walks strings, numbers, literals and
 * nested containers with an explicit depth stack. JsonView and the detail helpers rely on that
 * validation: they skip values by quotes and brackets alone and decode a string only when a reader
 * asks. decode_string_body turns escapes back into UTF-8 for both values and keys.
 */
#include "transcript/json_scan.h"

#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "text/ascii.h"
#include "text/scan.h"
#include "text/unicode.h"

namespace ckiv::transcript {

namespace {

namespace scan = text::scan;
using text::hex4;

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index of the first byte at or after `from` that ends the plain run of a
// string body: a quote, a backslash, a control byte or a non-ASCII byte.
std::size_t find_string_special(std::string_view text, std::size_t from) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  // Eight bytes are tested per step. On a hit, the byte loop below resumes from the index
  // first_flagged returns, settles the exact stop and covers the last few bytes.
  while (i + 8 <= n) {
    const std::uint64_t w = scan::load8(p + i);
    const std::uint64_t mask =
        scan::has_below(w, 0x20) | scan::has_byte(w, '"') | scan::has_byte(w, '\\') | (w & scan::HIGHS);
    if (mask != 0) {
      i = scan::first_flagged(mask, i);
      break;
    }
    i += 8;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
  }
  return n;
}

// Validates the string starting at the quote at `at`; the index after its closing quote, or npos.
std::size_t check_string(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  const std::size_t n = text.size();
  for (;;) {
    i = find_string_special(text, i);
    // Running off the end means the string never closed.
    if (i >= n) return std::string_view::npos;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    // Non-ASCII bytes must form well-formed UTF-8, checked one character at a time.
    if (c >= 0x80) {
      const auto ch = text::decode_utf8(text, i);
      if (!ch.valid) return std::string_view::npos;
      i += ch.len;
      continue;
    }
    // A backslash.
    if (i + 1 >= n) return std::string_view::npos;
    switch (text[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': i += 2; break;
      case 'u': {
        const long code = hex4(text, i + 2);
        if (code < 0) return std::string_view::npos;
        i += 6;
        // A low surrogate may only follow a high one.
        if (code >= 0xDC00 && code <= 0xDFFF) return std::string_view::npos;
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (n - i < 2 || text[i] != '\\' || text[i + 1] != 'u') return std::string_view::npos;
          const long low = hex4(text, i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return std::string_view::npos;
          i += 6;
        }
        break;
      }
      default: return std::string_view::npos;
    }
  }
}

// Validates the number at `at`; the index after it, or npos. A number that
// does not fit a finite double is refused, as a parsed document refuses it.
std::size_t check_number(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  std::size_t i = at;
  if (text[i] == '-') ++i;
  if (i >= n || !is_digit(text[i])) return std::string_view::npos;
  // A leading zero ends the integer part, so 01 scans as 0 followed by a byte the caller must deal
  // with.
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(text[i])) ++i;
  }
  bool plain = true;
  if (i < n && text[i] == '.') {
    plain = false;
    ++i;
    if (i >= n || !is_digit(text[i])) return std::string_view::npos;
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    plain = false;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !is_digit(text[i])) return std::string_view::npos;
    while (i < n && is_digit(text[i])) ++i;
  }
  // Integers of up to 300 digits are finite whatever type they land in.
  if (!plain || i - at > 300) {
    // Only fractions, exponents and very long integers go through strtod. 1e999 gives infinity and
    // is refused, while an integer of at most 300 bytes stays below about 1e300, within double's
    // range.
    const std::string copy(text.substr(at, i - at));
    if (!std::isfinite(std::strtod(copy.c_str(), nullptr))) return std::string_view::npos;
  }
  return i;
}

std::size_t check_literal(std::string_view text, std::size_t at) {
  for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    // A word cut short by the end of the text compares unequal; what follows a matched word is
    // checked by the caller.
    if (text.substr(at, word.size()) == word) return at + word.size();
  }
  return std::string_view::npos;
}

// Validates one value from `at`; the index after it, or npos.
std::size_t check_value(std::string_view text, std::size_t at) {
  // One bit per open container records whether it is an object, so closers and commas are matched
  // without recursion. MAX_JSON_DEPTH caps the nesting, so the bitset never overflows.
  std::bitset<MAX_JSON_DEPTH> in_object;
  std::size_t depth = 0;
  const std::size_t n = text.size();
  std::size_t i = at;
  const auto ws = [&] {
    while (i < n && is_ws(text[i])) ++i;
  };
  // After '{' or ',' inside an object: a key, a colon; leaves i at the value.
  const auto member_key = [&]() -> bool {
    ws();
    if (i >= n || text[i] != '"') return false;
    i = check_string(text, i);
    if (i == std::string_view::npos) return false;
    ws();
    if (i >= n || text[i] != ':') return false;
    ++i;
    return true;
  };

  // For [1,{}]: the '[' opens an array and loops back, and 1 ends at the comma, which breaks back
  // here. The '{' then closes at once, and the ']' brings depth to 0, returning the index past it.
  for (;;) {
    // A value starts here.
    ws();
    if (i >= n) return std::string_view::npos;
    const char c = text[i];
    bool opened = false;
    if (c == '{' || c == '[') {
      if (depth == MAX_JSON_DEPTH) return std::string_view::npos;
      in_object[depth++] = (c == '{');
      ++i;
      ws();
      // An empty container closes immediately and counts as a finished value.
      if (i < n && text[i] == (c == '{' ? '}' : ']')) {
        --depth;
        ++i;
      } else if (c == '{') {
        if (!member_key()) return std::string_view::npos;
        opened = true;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      i = check_string(text, i);
    } else if (c == '-' || is_digit(c)) {
      i = check_number(text, i);
    } else {
      i = check_literal(text, i);
    }
    if (i == std::string_view::npos) return i;
    // After an opening bracket, or an object key and colon, the next iteration reads the first
    // element.
    if (opened) continue;

    // After a value: close containers or move to the next element.
    for (;;) {
      // Back at depth zero, the outermost value is complete.
      if (depth == 0) return i;
      ws();
      if (i >= n) return std::string_view::npos;
      const bool object = in_object[depth - 1];
      if (text[i] == ',') {
        ++i;
        // In an object, a comma must be followed by a key and a colon. In an array, the next value
        // follows directly; a trailing comma fails because no value starts at the closer.
        if (object && !member_key()) return std::string_view::npos;
        break;
      }
      if (text[i] != (object ? '}' : ']')) return std::string_view::npos;
      --depth;
      ++i;
    }
  }
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Bytes that matter while skipping a container: quotes and brackets.
constexpr std::array<bool, 256> STRUCTURAL = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'"', '{', '}', '[', ']'}) table[c] = true;
  return table;
}();

// Encodes by magnitude into one to four bytes; 0xE9 gives C3 A9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

std::optional<ValueSpan> scan_json_value(std::string_view text) {
  std::size_t begin = 0;
  // A byte-order mark is allowed only at the very start.
  if (text.starts_with(BOM)) begin = BOM.size();
  begin = detail::skip_ws(text, begin);
  const std::size_t end = check_value(text, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return ValueSpan{begin, end};
}

bool is_json_text(std::string_view text) {
  const auto span = scan_json_value(text);
  // Only JSON whitespace may follow the value.
  return span && detail::skip_ws(text, span->end) == text.size();
}

namespace detail {

std::size_t skip_ws(std::string_view text, std::size_t at) {
  while (at < text.size() && is_ws(text[at])) ++at;
  return at;
}

// It matches only quotes and brackets and checks nothing else, so it relies on the text having
// passed check_value.
std::size_t skip_value(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '"') {
    std::size_t i = at + 1;
    for (;;) {
      i = scan::find_either(text, i, '"', '\\');
      if (i >= text.size()) return text.size();
      if (text[i] == '"') return i + 1;
      // Stepping two bytes passes over a backslash and the byte after it, so an escaped quote
      // never ends the string.
      i += 2;
    }
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    std::size_t i = at;
    const std::size_t n = text.size();
    while (i < n) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (!STRUCTURAL[b]) {
        ++i;
        continue;
      }
      // Strings are skipped whole, so brackets inside them leave depth unchanged.
      if (b == '"') {
        i = skip_value(text, i);
        continue;
      }
      ++i;
      if (b == '{' || b == '[') {
        ++depth;
      } else if (--depth == 0) {
        return i;
      }
    }
    return n;
  }
  // Numbers and literals end at a comma, a closer or whitespace.
  std::size_t i = at + 1;
  while (i < text.size()) {
    const char b = text[i];
    if (b == ',' || b == ']' || b == '}' || is_ws(b)) break;
    ++i;
  }
  return i;
}

}  // namespace detail

std::string decode_string_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t slash = body.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, slash - i));
    // A trailing lone backslash is dropped.
    if (slash + 1 >= body.size()) break;
    const char e = body[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        long code = hex4(body, i);
        // Fewer than four hex digits stop decoding and return what was built so far.
        if (code < 0) return out;
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && body.substr(i, 2) == "\\u") {
          const long low = hex4(body, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // D83D and DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        append_utf8(out, static_cast<std::uint32_t>(code));
        break;
      }
      default: out.push_back(e); break;  // quote, backslash, solidus
    }
  }
  return out;
}

bool key_equals(std::string_view raw_key, std::string_view key) {
  // A key with no escape is compared raw, avoiding a decoded copy.
  if (raw_key.find('\\') == std::string_view::npos) return raw_key == key;
  return decode_string_body(raw_key) == key;
}

JsonView::Kind JsonView::kind() const {
  // A default-constructed view is empty and reads as Null.
  if (text_.empty()) return Kind::Null;
  switch (text_.front()) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    // In validated text, only '-' and digits remain at this point.
    default: return Kind::Number;
  }
}

std::optional<JsonView> JsonView::get(std::string_view key) const {
  std::optional<JsonView> found;
  // Every member is visited and each match overwrites the last, so a repeated key yields its final
  // value.
  for_each_member([&](std::string_view raw_key, JsonView value) {
    if (key_equals(raw_key, key)) found = value;
  });
  return found;
}

std::optional<std::string> JsonView::string() const {
  if (!is_string()) return std::nullopt;
  // Drops the two quotes; the body keeps its escapes until decoded.
  return decode_string_body(text_.substr(1, text_.size() - 2));
}

std::optional<std::string> JsonView::string_at(std::string_view key) const {
  const auto value = get(key);
  if (!value) return std::nullopt;
  return value->string();
}

std::optional<bool> JsonView::boolean() const {
  if (text_ == "true") return true;
  if (text_ == "false") return false;
  return std::nullopt;
}

// With exceptions off, parsing bad text yields a discarded value instead of throwing.
nlohmann::json JsonView::to_json() const { return nlohmann::json::parse(text_, nullptr, false); }

}  // namespace ckiv::transcript
