#include "translate/dropped_line.h"

#include "text/unicode.h"

namespace ckiv::translate {

namespace {

constexpr std::size_t SENDER_MAX = 256;

std::size_t skip_json_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
  return at;
}

// A member "type" whose value is "event". Inside a string a quote is always
// escaped, so an unescaped "type" can only be a key.
bool has_event_type(std::string_view text) {
  constexpr std::string_view KEY = "\"type\"";
  constexpr std::string_view VALUE = "\"event\"";
  for (auto at = text.find(KEY); at != std::string_view::npos; at = text.find(KEY, at + 1)) {
    if (at > 0 && text[at - 1] == '\\') continue;
    auto next = skip_json_space(text, at + KEY.size());
    if (next >= text.size() || text[next] != ':') continue;
    next = skip_json_space(text, next + 1);
    if (text.substr(next, VALUE.size()) == VALUE) return true;
  }
  return false;
}

// The `from` of the first EVENT opening tag, as it stands JSON-escaped in the line.
std::optional<std::string> escaped_sender(std::string_view head) {
  const auto open = head.find("<EVENT ");
  if (open == std::string_view::npos) return std::nullopt;
  const auto tag = head.substr(open, head.find('>', open) - open);
  constexpr std::string_view ATTR = " from=\\\"";
  const auto from = tag.find(ATTR);
  if (from == std::string_view::npos) return std::nullopt;
  const auto value = tag.substr(from + ATTR.size());
  const auto end = value.find("\\\"");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  auto name = value.substr(0, std::min(end, SENDER_MAX));
  return text::to_valid_utf8(name);
}

}  // namespace

DroppedLine read_dropped_line(std::string_view head, std::string_view tail) {
  DroppedLine line;
  line.is_event = has_event_type(head) || has_event_type(tail);
  if (line.is_event) line.sender = escaped_sender(head);
  return line;
}

}  // namespace ckiv::translate
