/*
 * Recognises stub prompts: the fixed wake stub and a single self-closing msg tag. Each test trims
 * surrounding white space, then requires the whole prompt to match the form, so a stub with any
 * extra text is an ordinary prompt.
 */
#include "core/stub.h"

#include "text/unicode.h"

namespace ckiv::core {

namespace {

constexpr std::string_view MSG_OPEN = "<msg from=\"";
constexpr std::string_view MSG_CLOSE = "/>";
constexpr std::string_view ID_ATTR = " id=\"";

bool is_msg_form(std::string_view t) {
  if (!t.starts_with(MSG_OPEN)) return false;
  std::string_view inner = t.substr(MSG_OPEN.size());
  if (!inner.ends_with(MSG_CLOSE)) return false;
  inner.remove_suffix(MSG_CLOSE.size());

  const std::size_t quote = inner.find('"');
  if (quote == std::string_view::npos) return false;
  const std::string_view name = inner.substr(0, quote);
  // The sender name runs to the first quote and must be non-empty, free of '<' and free of white
  // space.
  if (name.empty() || name.find('<') != std::string_view::npos || text::contains_white_space(name)) return false;

  std::string_view rest = text::trim_white_space_end(inner.substr(quote + 1));
  // `<msg from="x"/>` carries no id and is accepted, as is white space before "/>".
  if (rest.empty()) return true;
  if (!rest.starts_with(ID_ATTR) || !rest.ends_with('"')) return false;
  rest.remove_prefix(ID_ATTR.size());
  if (rest.empty()) return false;  // the id's opening quote doubled as the closing one
  const std::string_view id = rest.substr(0, rest.size() - 1);
  // For `<msg from="a" id="7"/>`, rest is `7"` here, and the id is `7`; a quote or white space
  // inside the id rejects the form.
  return !id.empty() && id.find('"') == std::string_view::npos && !text::contains_white_space(id);
}

}  // namespace

// Only an exact match after trimming counts, so the wake stub followed by any other text is not
// one.
bool is_wake_stub(std::string_view prompt) { return text::trim_white_space(prompt) == WAKE_STUB; }

bool is_stub(std::string_view prompt) {
  const std::string_view t = text::trim_white_space(prompt);
  return t == WAKE_STUB || is_msg_form(t);
}

bool is_msg_stub(std::string_view prompt) { return is_msg_form(text::trim_white_space(prompt)); }

}  // namespace ckiv::core
