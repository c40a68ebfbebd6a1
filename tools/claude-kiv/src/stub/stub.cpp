/*
 * Recognises the two prompt stubs after trimming white space around them, and maps an endpoint
 * name to its park folder under home. The stubs are "<wake/>" and "<msg from=\"name\"/>", the
 * latter optionally with an id attribute. is_stub accepts either form, while is_wake_stub and
 * is_msg_stub each accept one.
 */
#include "stub/stub.h"

#include "stub/unicode.h"

namespace ckiv::stub {

namespace {

constexpr std::string_view MSG_OPEN = "<msg from=\"";
constexpr std::string_view MSG_CLOSE = "/>";
constexpr std::string_view ID_ATTR = " id=\"";

// Accepts forms such as `<msg from="ann"/>`, `<msg from="ann" />` and `<msg from="ann" id="7"/>`.
// It rejects an empty name, a name holding '<' or white space, and an empty id or one holding a
// quote or white space.
bool is_msg_form(std::string_view t) {
  if (!t.starts_with(MSG_OPEN)) return false;
  std::string_view inner = t.substr(MSG_OPEN.size());
  if (!inner.ends_with(MSG_CLOSE)) return false;
  inner.remove_suffix(MSG_CLOSE.size());

  const std::size_t quote = inner.find('"');
  if (quote == std::string_view::npos) return false;
  const std::string_view name = inner.substr(0, quote);
  if (name.empty() || name.find('<') != std::string_view::npos || contains_white_space(name)) return false;

  // White space is allowed only at the end of the attributes, just before "/>".
  std::string_view rest = trim_white_space_end(inner.substr(quote + 1));
  if (rest.empty()) return true;
  if (!rest.starts_with(ID_ATTR) || !rest.ends_with('"')) return false;
  rest.remove_prefix(ID_ATTR.size());
  if (rest.empty()) return false;  // the id's opening quote doubled as the closing one
  const std::string_view id = rest.substr(0, rest.size() - 1);
  return !id.empty() && id.find('"') == std::string_view::npos && !contains_white_space(id);
}

bool is_park_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_wake_stub(std::string_view text) { return trim_white_space(text) == WAKE_STUB; }

bool is_stub(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  return t == WAKE_STUB || is_msg_form(t);
}

bool is_msg_stub(std::string_view text) { return is_msg_form(trim_white_space(text)); }

std::string msg_park_dir(std::string_view home, std::string_view endpoint_name) {
  std::string dir;
  // 21 is the length of "/.kiv-claude/msgpark/".
  dir.reserve(home.size() + 21 + endpoint_name.size());
  dir += home;
  dir += "/.kiv-claude/msgpark/";
  for (std::size_t at = 0; at < endpoint_name.size();) {
    const auto c = static_cast<unsigned char>(endpoint_name[at]);
    if (is_park_name_char(c)) {
      dir += static_cast<char>(c);
      ++at;
    } else {
      dir += '_';
      // A disallowed character becomes a single '_' for its whole UTF-8 sequence, so "é x" maps to
      // "__x".
      at += decode_utf8(endpoint_name, at).len;
    }
  }
  return dir;
}

}  // namespace ckiv::stub
