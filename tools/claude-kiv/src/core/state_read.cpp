/*
 * Reads one state file under the root, with a size bound chosen from its path. Ids, wake
 * directives and gate records have fixed bounds; any other file is read whole. An oversized file
 * yields no text but a refusal quoting its start. Otherwise the text is made valid UTF-8, and
 * blank text counts as absent.
 */
#include "core/state_read.h"

#include "core/gate.h"
#include "platform/files.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::core {

std::optional<std::size_t> state_read_limit(std::string_view rel_path) {
  // Matched by suffix alone, so a .sid, .wid or .latch in any folder gets the id bound.
  for (const std::string_view id_kind : {".sid", ".wid", ".latch"}) {
    if (rel_path.ends_with(id_kind)) return STATE_ID_MAX_BYTES;
  }
  // Both prefix and suffix must match: only the wake folder's .park holds a directive, and other
  // .park paths fall through.
  if (rel_path.starts_with("state/wake/") && rel_path.ends_with(".park")) return WAKE_DIRECTIVE_MAX_BYTES;
  if (rel_path.ends_with(".gate")) return GATE_MAX_BYTES;
  return std::nullopt;
}

StateRead read_state_file(std::string_view state_root, std::string_view rel_path) {
  std::string path(state_root);
  path += '/';
  path += rel_path;
  StateRead read;
  const auto limit = state_read_limit(rel_path);
  if (limit) {
    auto got = platform::read_bounded(path, *limit, STATE_QUOTE_BYTES);
    // Either empty level of the result yields a StateRead with neither text nor refusal.
    if (!got || !*got) return read;
    platform::BoundedText* bounded = &**got;
    if (bounded->over) {
      // The text is repaired before quoting, so the refusal never carries broken UTF-8.
      text::make_valid_utf8(bounded->text);
      read.refusal = "state file " + path + " holds more than " + std::to_string(*limit) + " bytes (" +
                     std::to_string(bounded->size) + " when opened; it begins " + text::log_quoted(bounded->text) +
                     ") — read as malformed";
      return read;
    }
    read.text = std::move(bounded->text);
  } else {
    read.text = platform::read_regular_file(path);
  }
  if (read.text) text::make_valid_utf8(*read.text);
  // The blank test runs after repair, so text that is only white space reads as absent.
  if (read.text && text::is_blank(*read.text)) read.text.reset();
  return read;
}

}  // namespace ckiv::core
