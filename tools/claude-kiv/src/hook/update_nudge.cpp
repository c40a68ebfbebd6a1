/*
 * Finds the version announced by a kiv-update EVENT frame, pulls dotted versions out of free text
 * such as `kiv --version` output, compares versions numerically part by part, and renders the
 * nudge that tells the model to update. parse_update_notify scans each "<EVENT" tag, reads its
 * from attribute and hands that frame's body, up to "</EVENT>" or the end of the text, to
 * parse_dotted_version. version_lt splits both versions on dots and pads the shorter list with
 * zeros.
 */
#include "hook/update_nudge.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/frames.h"

namespace ckiv::hook {

namespace {

constexpr std::string_view OPEN = "<EVENT";
constexpr std::string_view CLOSE = "</EVENT>";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A leading '+' is dropped. An empty, non-numeric, partly numeric or overflowing part reads as 0,
// so "3rc1" and "x" both count as 0.
std::uint64_t version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || error != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// Always yields at least one part: "" gives [0], and "1..2" gives [1, 0, 2] because the empty
// middle part reads as 0.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = version.find('.');
    parts.push_back(version_part(version.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<std::string> parse_update_notify(std::string_view text) {
  std::size_t at = text.find(OPEN);
  while (at != std::string_view::npos) {
    const std::size_t gt = text.find('>', at);
    // An unterminated tag ends the search; the text after it is not scanned.
    if (gt == std::string_view::npos) return std::nullopt;
    // The attribute is read from the slice that runs from "<EVENT" up to, but not including, the
    // first '>'.
    const auto from = core::frame_attr(text.substr(at, gt - at), "from");
    if (from && *from == UPDATE_SENDER) {
      const std::size_t close = text.find(CLOSE, gt + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      // Only the first frame from the update sender counts. If its body holds no dotted version,
      // the result is empty and later frames are not tried.
      return parse_dotted_version(text.substr(gt + 1, end - gt - 1));
    }
    at = text.find(OPEN, gt + 1);
  }
  return std::nullopt;
}

std::optional<std::string> parse_dotted_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool dotted = false;
    // The run takes digits and dots together and notes whether any dot was seen; a run such as
    // "42" with no dot is skipped.
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) {
      dotted = dotted || text[end] == '.';
      ++end;
    }
    // For example, "v2.10.3." gives the run "2.10.3.", and dropping the trailing dot yields
    // "2.10.3".
    std::string_view run = text.substr(i, end - i);
    while (run.ends_with('.')) run.remove_suffix(1);
    if (dotted && !run.empty()) return std::string(run);
    i = end;
  }
  return std::nullopt;
}

std::optional<std::string> cli_version(std::string_view text) { return parse_dotted_version(text); }

// Zero padding makes "1.2" and "1.2.0" equal, so neither is less than the other. "1.9" is less
// than "1.10" because the parts compare as numbers.
bool version_lt(std::string_view a, std::string_view b) {
  const auto left = version_parts(a);
  const auto right = version_parts(b);
  const std::size_t n = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

// Both versions appear twice, once in the block's attributes and once in the prose, around fixed
// guidance to run the update and not to dismiss the notice.
std::string update_nudge(std::string_view current, std::string_view available) {
  std::string out = "<kiv_update_available current=\"";
  out += current;
  out += "\" available=\"";
  out += available;
  out += "\">\nAn kiv-core update (";
  out += available;
  out += ") is available; this node is on ";
  out += current;
  out +=
      ". Run `kiv update apply` at a safe stopping point — it bounces this node's daemon only (the broker and "
      "any nested agents keep running), so no in-flight task is lost. Do NOT run `kiv notif dismiss`: dismissal "
      "replicates subnet-wide and would suppress the prompt for nodes not yet updated — leave dismissal to the "
      "operator.\n</kiv_update_available>";
  return out;
}

}  // namespace ckiv::hook
