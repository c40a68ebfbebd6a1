#pragma once
// The tag sections an agent writes into its replies to message its peers:
// "@<" ids, white space, body, "@>"; anything quoted in inline code or a
// fenced block never fires. Pure text functions, no state.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ckiv::tag_scan {

struct TagSection {
  std::vector<std::string> targets;  // never empty; no white space, no comma
  std::string body;                  // trimmed at both ends
  bool operator==(const TagSection&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TagSection& section);

// Half-open byte range [start, end) of a text.
struct CodeRegion {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const CodeRegion&) const = default;
};

inline constexpr std::string_view OPENER = "@<";
inline constexpr std::string_view CLOSER = "@>";
inline constexpr std::string_view FENCE = "```";
inline constexpr std::string_view COMMUNE_MARKER = ">>commune<<";

// Fenced blocks in text order, then inline spans in text order.
std::vector<CodeRegion> code_regions(std::string_view text);
bool in_code(std::size_t position, const std::vector<CodeRegion>& regions);
// Appends at most one section for the text strictly between an opener and its closer.
void parse_section(std::string_view inner, std::vector<TagSection>& sections);
std::vector<TagSection> parse_tag_sections(std::string_view text);

// The commune body when the text, leading white space skipped, begins with
// the commune marker.
std::optional<std::string> commune_body(std::string_view text);

}  // namespace ckiv::tag_scan
