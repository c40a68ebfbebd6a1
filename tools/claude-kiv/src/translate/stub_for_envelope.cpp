#include "core/frames.h"
#include "text/unicode.h"
#include "translate/commands.h"
#include "translate/park.h"

namespace ckiv::translate {

namespace {

constexpr std::string_view EVENT_OPEN = "<EVENT ";
constexpr std::string_view EVENT_CLOSE = "</EVENT>";

}  // namespace

std::optional<std::string> tag_attr(std::string_view attrs, std::string_view name) {
  // As if one space stood in front of the attribute text, so the first name counts too.
  std::string tag = " ";
  tag += attrs;
  return core::frame_attr(tag, name);
}

std::optional<std::string> envelope_sender(std::string_view envelope) {
  const auto gt = envelope.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  return core::frame_attr(envelope.substr(0, gt), "from");
}

std::optional<std::string> stub_for_envelope(std::string_view envelope) {
  const std::string_view text = text::trim_white_space_start(envelope);
  if (!text.starts_with(EVENT_OPEN)) return std::nullopt;
  const auto gt = text.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  // The blank that ends "<EVENT " stands in front of the first attribute.
  const auto from = core::frame_attr(text.substr(0, gt), "from");
  if (!from || from->empty() || from->find('<') != std::string_view::npos || text::contains_white_space(*from)) {
    return std::nullopt;
  }
  const auto close = text.find(EVENT_CLOSE, gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  if (text::trim_white_space(text.substr(gt + 1, close - gt - 1)).empty()) return std::nullopt;
  std::string stub = "<msg from=\"";
  // A control in the typed stub would reach the terminal as a key; U+FFFD
  // stands in for it (the parked envelope keeps the name as it was).
  stub += replace_controls(*from, LineFeeds::Replaced, "\xEF\xBF\xBD");
  stub += "\"/>";
  return stub;
}

}  // namespace ckiv::translate
