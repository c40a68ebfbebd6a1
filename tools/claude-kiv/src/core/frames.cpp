#include "core/frames.h"

#include <array>
#include <utility>

#include "text/ascii.h"
#include "text/scan.h"

namespace ckiv::core {

namespace {

constexpr std::string_view OPEN = "<EVENT";
constexpr std::string_view CLOSE = "</EVENT>";

// The patterns never overlap one another and no replacement can form a later
// pattern, so one left-to-right pass decodes exactly as the five replacements
// applied in turn would ("&amp;" last: "&amp;lt;" stays "&lt;").
constexpr std::array<std::pair<std::string_view, char>, 5> ENTITIES = {{
    {"<br>", '\n'},
    {"&lt;", '<'},
    {"&gt;", '>'},
    {"&quot;", '"'},
    {"&amp;", '&'},
}};

void append_unescaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  std::size_t i = text::scan::find_either(text, 0, '<', '&');
  while (i < text.size()) {
    const std::string_view here = text.substr(i);
    std::size_t matched = 0;
    for (const auto& [pattern, decoded] : ENTITIES) {
      if (here.starts_with(pattern)) {
        out.append(text.data() + run, i - run);
        out += decoded;
        matched = pattern.size();
        break;
      }
    }
    if (matched != 0) {
      i += matched;
      run = i;
    } else {
      ++i;
    }
    i = text::scan::find_either(text, i, '<', '&');
  }
  out.append(text.data() + run, text.size() - run);
}

// A tag of the adapter's own blocks (kivc_..., kivc-..., kiv_...), opening or
// closing, starts at `at`.
bool own_tag_at(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at + 1);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const std::string_view word = rest.substr(0, 4);
  return text::equals_ignoring_ascii_case(word, "kivc") || text::equals_ignoring_ascii_case(word, "kiv_");
}

// Text from outside, quoted inside one of the adapter's blocks, must not be
// able to close that block or open another that claims another sender: the
// '<' of such a tag is written as "&lt;". Everything else stays as it is.
void append_defused(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (!own_tag_at(text, at)) continue;
    out.append(text.data() + run, at - run);
    out += "&lt;";
    run = at + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string defused(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_defused(out, text);
  return out;
}

void append_notice(std::string& out, std::string_view raw_fragment) {
  const std::string fragment = defused(raw_fragment);
  out += "<kivc_frame_integrity bytes=\"";
  out += std::to_string(fragment.size());
  out +=
      "\">\nA message frame arrived TRUNCATED mid-frame; the partial content below is everything that survived. "
      "The full body persists in this perch's spool (rukery/<id>/spool.db, messages table) — recover it from "
      "there and report the truncation to the operator.\n";
  out += fragment;
  out += "\n</kivc_frame_integrity>";
}

void append_message(std::string& out, const std::optional<std::string>& from, std::string_view body) {
  if (from) {
    out += "<kivc_messages from=\"";
    append_defused(out, *from);
    out += "\">\n";
  } else {
    out += "<kivc_messages>\n";
  }
  append_defused(out, unescape_entities(body));
  out += "\n</kivc_messages>";
}

// Joins the parts with one line feed as they are added.
class Parts {
 public:
  explicit Parts(std::size_t expected) { out_.reserve(expected); }
  std::string& next() {
    if (any_) out_ += '\n';
    any_ = true;
    return out_;
  }
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace

std::string render_frames(std::string_view text) {
  Parts parts(text.size() + text.size() / 8);
  std::size_t start = text.find(OPEN);
  const std::string_view head = text.substr(0, start);
  if (head.find(CLOSE) != std::string_view::npos) append_notice(parts.next(), unescape_entities(head));

  while (start != std::string_view::npos) {
    const std::size_t gt = text.find('>', start);
    if (gt == std::string_view::npos) {
      append_notice(parts.next(), text.substr(start));
      break;
    }
    const std::size_t close = text.find(CLOSE, gt + 1);
    if (close == std::string_view::npos) {
      append_notice(parts.next(), unescape_entities(text.substr(start)));
      break;
    }
    const std::string_view open_tag = text.substr(start, gt - start);
    append_message(parts.next(), frame_attr(open_tag, "from"), text.substr(gt + 1, close - gt - 1));
    start = text.find(OPEN, close + CLOSE.size());
  }
  return std::move(parts).take();
}

std::optional<std::string> frame_attr(std::string_view open_tag, std::string_view name) {
  std::string pattern;
  pattern.reserve(name.size() + 3);
  pattern += ' ';
  pattern += name;
  pattern += "=\"";
  const std::size_t at = open_tag.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t value = at + pattern.size();
  const std::size_t quote = open_tag.find('"', value);
  if (quote == std::string_view::npos) return std::nullopt;
  return std::string(open_tag.substr(value, quote - value));
}

std::string unescape_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_unescaped(out, text);
  return out;
}

std::string frame_integrity_notice(std::string_view fragment) {
  std::string out;
  append_notice(out, fragment);
  return out;
}

}  // namespace ckiv::core
