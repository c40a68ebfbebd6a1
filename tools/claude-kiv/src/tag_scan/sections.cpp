/*
 * Finds tag sections in a reply while ignoring anything inside code. code_regions splits the text
 * on triple-backtick fences, keeping each fenced block (fences included) as code, and pairs single
 * backticks within each prose range into inline spans. parse_tag_sections sorts those regions once
 * and walks openers and closers in increasing position through a CodeCursor. parse_section splits
 * each section's ids from its body. commune_body stands apart from the rest.
 */
#include "tag_scan/sections.h"

#include <algorithm>
#include <cstring>

#include "text/unicode.h"

namespace ckiv::tag_scan {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Position of the first `c` in [from, to), or npos.
std::size_t find_byte(std::string_view text, char c, std::size_t from, std::size_t to) {
  if (from >= to) return npos;
  const void* hit = std::memchr(text.data() + from, c, to - from);
  return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

void inline_spans(std::string_view text, CodeRegion prose, std::vector<CodeRegion>& out) {
  const std::size_t n = text.size();
  std::size_t piece_start = prose.start;
  for (std::size_t piece = 0;; ++piece) {
    const std::size_t tick = find_byte(text, '`', piece_start, prose.end);
    // The piece after an unmatched backtick is prose, not code.
    if (tick == npos) return;
    // Odd pieces lie between a backtick pair; the span runs from the opening backtick to just past
    // the closing one. For "a `b` c" the ticks sit at 2 and 4, so the span is [2, 5).
    if (piece % 2 == 1) out.push_back({piece_start == 0 ? 0 : piece_start - 1, std::min(tick + 1, n)});
    piece_start = tick + 1;
  }
}

// Answers membership for positions that never decrease, in one pass over
// regions sorted by start (regions never overlap).
class CodeCursor {
 public:
  explicit CodeCursor(std::vector<CodeRegion> sorted) : regions_(std::move(sorted)) {}
  bool contains(std::size_t position) {
    while (next_ < regions_.size() && regions_[next_].end <= position) ++next_;
    return next_ < regions_.size() && regions_[next_].start <= position;
  }

 private:
  std::vector<CodeRegion> regions_;
  std::size_t next_ = 0;
};

std::vector<CodeRegion> sorted_regions(std::string_view text) {
  auto regions = code_regions(text);
  std::sort(regions.begin(), regions.end(), [](const CodeRegion& a, const CodeRegion& b) { return a.start < b.start; });
  return regions;
}

std::size_t first_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      // ASCII white space is the blank and tab through carriage return; other bytes go through the
      // UTF-8 decoder, and an invalid sequence is skipped by its length.
      if (byte == ' ' || (byte >= '\t' && byte <= '\r')) return at;
      ++at;
      continue;
    }
    const auto ch = text::decode_utf8(text, at);
    if (ch.valid && text::is_white_space(ch.code)) return at;
    at += ch.len;
  }
  return npos;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TagSection& section) {
  out << "TagSection { targets: [";
  for (std::size_t i = 0; i < section.targets.size(); ++i)
    out << (i > 0 ? ", " : "") << '"' << section.targets[i] << '"';
  return out << "], body: \"" << section.body << "\" }";
}

std::vector<CodeRegion> code_regions(std::string_view text) {
  const std::size_t n = text.size();
  std::vector<CodeRegion> fenced;
  std::vector<CodeRegion> prose;
  std::size_t piece_start = 0;
  for (std::size_t piece = 0;; ++piece) {
    const std::size_t fence = text.find(FENCE, piece_start);
    const std::size_t piece_end = fence == npos ? n : fence;
    // For "x```y```z" the fences sit at 1 and 5, so piece 1 yields the block [1, 8), covering both
    // fences.
    if (piece % 2 == 1) {
      // Both fences belong to the block; an unclosed one runs to the end.
      fenced.push_back(
          {piece_start < FENCE.size() ? 0 : piece_start - FENCE.size(), std::min(piece_end + FENCE.size(), n)});
    } else {
      prose.push_back({piece_start, piece_end});
    }
    if (fence == npos) break;
    piece_start = fence + FENCE.size();
  }
  // Backticks pair anew inside each prose range: a fence restarts the count.
  for (const auto& range : prose) inline_spans(text, range, fenced);
  return fenced;
}

bool in_code(std::size_t position, const std::vector<CodeRegion>& regions) {
  return std::any_of(regions.begin(), regions.end(),
                     [&](const CodeRegion& r) { return r.start <= position && position < r.end; });
}

void parse_section(std::string_view inner, std::vector<TagSection>& sections) {
  // The id list ends at the first white space: "@<a,b hi@>" gives ids a and b, but in "@<a, b
  // hi@>" the blank ends the list and "b hi" becomes the body.
  const std::size_t blank = first_white_space(inner);
  std::string_view list = inner;
  std::string_view body;
  if (blank != npos) {
    list = inner.substr(0, blank);
    body = text::trim_white_space(inner.substr(blank));
  } else {
    list = text::trim_white_space(inner);
  }
  TagSection section;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view target = text::trim_white_space(list.substr(0, comma));
    // Empty items from doubled or trailing commas are skipped; a list with no id adds no section.
    if (!target.empty()) section.targets.emplace_back(target);
    if (comma == npos) break;
    list.remove_prefix(comma + 1);
  }
  if (section.targets.empty()) return;
  section.body = std::string(body);
  sections.push_back(std::move(section));
}

std::vector<TagSection> parse_tag_sections(std::string_view text) {
  std::vector<TagSection> sections;
  std::size_t opener = text.find(OPENER);
  if (opener == npos) return sections;  // most replies address nobody: skip the region work
  CodeCursor code(sorted_regions(text));
  for (; opener != npos; opener = text.find(OPENER, opener)) {
    if (code.contains(opener)) {
      opener += OPENER.size();
      continue;
    }
    // A closer inside code is passed over, so "@<a `@>` x@>" closes at the last "@>".
    std::size_t closer = text.find(CLOSER, opener + OPENER.size());
    while (closer != npos && code.contains(closer)) closer = text.find(CLOSER, closer + CLOSER.size());
    // An unclosed opener ends the scan; what came before stands.
    if (closer == npos) break;
    const std::size_t inner = opener + OPENER.size();
    parse_section(text.substr(inner, closer - inner), sections);
    // Search resumes past the closer, so an opener inside a section's body never starts a new one.
    opener = closer + CLOSER.size();
  }
  return sections;
}

std::optional<std::string> commune_body(std::string_view text) {
  const std::string_view rest = text::trim_white_space_start(text);
  if (!rest.starts_with(COMMUNE_MARKER)) return std::nullopt;
  // Only the start is trimmed here; the body keeps its trailing white space.
  return std::string(text::trim_white_space_start(rest.substr(COMMUNE_MARKER.size())));
}

}  // namespace ckiv::tag_scan
