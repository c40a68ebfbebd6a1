#include <cstdio>

#include "translate/park.h"
#include "text/unicode.h"

namespace ckiv::translate {

namespace {

constexpr std::string_view EVENT_OPEN = "<EVENT ";
constexpr std::string_view EVENT_CLOSE = "</EVENT>";

// Controls would reach the terminal as keys inside the typed stub.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> tag_attr(std::string_view attrs, std::string_view name) {
  // As if one space stood in front of the attribute text.
  auto matches_at = [&](std::size_t at) {
    return attrs.compare(at, name.size(), name) == 0 && at + name.size() + 2 <= attrs.size() &&
           attrs[at + name.size()] == '=' && attrs[at + name.size() + 1] == '"';
  };
  std::size_t value_at = std::string_view::npos;
  if (matches_at(0)) {
    value_at = name.size() + 2;
  } else {
    for (std::size_t space = attrs.find(' '); space != std::string_view::npos; space = attrs.find(' ', space + 1)) {
      if (matches_at(space + 1)) {
        value_at = space + 1 + name.size() + 2;
        break;
      }
    }
  }
  if (value_at == std::string_view::npos) return std::nullopt;
  const auto end = attrs.find('"', value_at);
  if (end == std::string_view::npos) return std::nullopt;
  return attrs.substr(value_at, end - value_at);
}

std::optional<std::string_view> envelope_sender(std::string_view envelope) {
  const auto gt = envelope.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  return tag_attr(envelope.substr(0, gt), "from");
}

std::optional<std::string> stub_for_envelope(std::string_view envelope) {
  const std::string_view text = text::trim_white_space_start(envelope);
  if (!text.starts_with(EVENT_OPEN)) return std::nullopt;
  const auto gt = text.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  const auto from = tag_attr(text.substr(EVENT_OPEN.size(), gt - EVENT_OPEN.size()), "from");
  if (!from || from->empty() || from->find('<') != std::string_view::npos || text::contains_white_space(*from) ||
      has_control(*from)) {
    return std::nullopt;
  }
  const auto close = text.find(EVENT_CLOSE, gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  if (text::trim_white_space(text.substr(gt + 1, close - gt - 1)).empty()) return std::nullopt;
  std::string stub = "<msg from=\"";
  stub += *from;
  stub += "\"/>";
  return stub;
}

std::string park_file_name(std::uint64_t ms, std::uint64_t seq) {
  char name[64];
  std::snprintf(name, sizeof name, "%013llu-%06llu.park", static_cast<unsigned long long>(ms),
                static_cast<unsigned long long>(seq));
  return name;
}

}  // namespace ckiv::translate
