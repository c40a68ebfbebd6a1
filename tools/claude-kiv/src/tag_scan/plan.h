#pragma once
// From the new lines of a transcript to what the end-of-turn scan sends:
// complete lines only, assistant text blocks only, communes apart.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tag_scan/sections.h"

namespace ckiv::tag_scan {

struct DispatchPlan {
  std::vector<TagSection> sends;      // texts in order, sections in order of appearance
  std::vector<std::string> communes;  // commune bodies, texts in order
  bool operator==(const DispatchPlan&) const = default;
};

DispatchPlan plan_dispatch(const std::vector<std::string>& texts);

// The leading part of a chunk that ends with a line feed, and its length; a
// trailing partial line is held back for a later scan.
std::pair<std::string_view, std::size_t> complete_line_prefix(std::string_view chunk);

// The non-empty "text" items of the assistant records of a JSON-lines chunk, in order.
std::vector<std::string> assistant_texts_from_jsonl(std::string_view chunk);

// One line's assistant texts (none for any other record), its record's
// uuid ("" without one), and whether a fork marked it as a copy.
struct LineTexts {
  std::string uuid;
  std::vector<std::string> texts;
  bool fork_copy = false;
};
LineTexts assistant_line_texts(std::string_view line);

}  // namespace ckiv::tag_scan
