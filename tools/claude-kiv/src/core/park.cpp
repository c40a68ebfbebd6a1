/*
 * Builds the names, patterns and replacement envelopes of the message park. File names are padded
 * so that plain string sorting gives arrival order. Temporaries are recognised by the suffix
 * pattern a writer uses. A body that cannot be delivered is replaced by a short notify envelope
 * naming its sender, when known, and where it was moved. All of it is string work; no file is
 * touched here.
 */
#include "core/park.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/frames.h"
#include "text/unicode.h"

namespace ckiv::core {

namespace {

// Decoded back exactly by the frame reader.
std::string entity_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escaping '&' as well as '<' keeps a literal "&lt;" in a path from reading back as '<'.
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> sender_of(std::string_view head) {
  // Leading white space is skipped, so a head that starts with a newline still counts; anything
  // not opening with "<EVENT " has no known sender.
  head = text::trim_white_space_start(head);
  if (!head.starts_with("<EVENT ")) return std::nullopt;
  const std::size_t gt = head.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  // Only the opening tag, up to its first '>', is searched, so a from= inside the body is never
  // taken for the sender.
  auto from = frame_attr(head.substr(0, gt), "from");
  // An empty from counts as none, so the envelope never reads "from  ".
  if (from && from->empty()) return std::nullopt;
  return from;
}

}  // namespace

std::string park_file_name(std::uint64_t ms, std::uint64_t seq) {
  char name[64];
  // Padding makes string order match number order: 999 ms prints as 0000000000999 and sorts before
  // 0000000001000.
  std::snprintf(name, sizeof name, "%013llu-%06llu.park", static_cast<unsigned long long>(ms),
                static_cast<unsigned long long>(seq));
  return name;
}

std::string park_tmp_pattern(std::string_view final_path) {
  std::string pattern(final_path);
  // The X's must sit directly before PARK_TMP_SUFFIX, because mkostemps is told the suffix length
  // and fills only the X's ahead of it.
  pattern += ".XXXXXX";
  pattern += PARK_TMP_SUFFIX;
  return pattern;
}

bool is_parked_name(std::string_view name) { return name.ends_with(PARK_SUFFIX); }

std::vector<std::string> parked_in_order(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& name) { return !is_parked_name(name); });
  // A plain sort suffices only because park_file_name pads both numbers.
  std::sort(names.begin(), names.end());
  return names;
}

bool is_abandoned_park_temporary(std::string_view name, std::chrono::nanoseconds age) {
  if (!name.ends_with(PARK_TMP_SUFFIX)) return false;
  name.remove_suffix(PARK_TMP_SUFFIX.size());
  const std::size_t park = name.rfind(PARK_SUFFIX);
  if (park == std::string_view::npos || park == 0) return false;
  // Nothing or ".XXXXXX" after ".park".
  const std::string_view rest = name.substr(park + PARK_SUFFIX.size());
  // "a.park.a1B2c3.tmp" leaves rest ".a1B2c3" and passes; "a.park.tmp", the older naming, leaves
  // rest empty and passes too.
  if (!rest.empty() && (rest.size() != 7 || rest[0] != '.')) return false;
  return age >= PARK_LEFTOVER_AGE;
}

std::string park_lock_path(std::string_view park_dir) {
  std::string path(park_dir);
  path += PARK_LOCK_SUFFIX;
  return path;
}

std::string park_set_aside_dir(std::string_view park_dir) {
  std::string dir(park_dir);
  dir += "/set-aside";
  return dir;
}

std::string set_aside_envelope(std::string_view head, std::uint64_t size, std::uint64_t limit,
                               std::string_view set_aside_path) {
  const auto from = sender_of(head);
  std::string out = "<EVENT type=\"notify\"";
  if (from) out += " from=\"" + *from + "\"";
  out += ">claude-kiv: a message ";
  if (from) out += "from " + *from + " ";
  out += "of " + std::to_string(size) + " bytes is more than a hook can deliver (" + std::to_string(limit) +
         " bytes at most), so it was set aside unread as " + entity_escaped(set_aside_path) +
         " — read it from there.</EVENT>";
  return out;
}

std::string unreadable_envelope(std::string_view why, std::string_view set_aside_path) {
  return "<EVENT type=\"notify\">claude-kiv: a parked message could not be read (it is " + entity_escaped(why) +
         "), so it was set aside as " + entity_escaped(set_aside_path) + " — its sender and text are unknown.</EVENT>";
}

}  // namespace ckiv::core
