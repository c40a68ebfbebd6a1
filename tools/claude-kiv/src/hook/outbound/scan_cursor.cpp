#include "hook/outbound/scan_cursor.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/diag.h"
#include "hook/outbound/json_fields.h"
#include "hook/outbound/outbox.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

using nlohmann::json;

std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string encode_cursor(const ScanCursor& cursor) {
  return fields::dump(
      json{{"transcript", cursor.transcript.value_or("")}, {"offset", cursor.offset}, {"trail", cursor.trail}});
}

std::optional<ScanCursor> decode_cursor(std::string_view text) {
  if (const auto offset = parse_cursor(text)) return ScanCursor{std::nullopt, *offset, 0};
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto* transcript = fields::string_at(doc, "transcript");
  const auto offset = fields::unsigned_at(doc, "offset");
  // The version before the trail stamped a time instead: no move followed yet.
  const auto trail = doc.contains("trail") ? fields::unsigned_at(doc, "trail") : fields::unsigned_at(doc, "since");
  if (transcript == nullptr || !offset || !trail) return std::nullopt;
  return ScanCursor{*transcript, *offset, doc.contains("trail") ? *trail : 0};
}

tl::expected<std::optional<ScanCursor>, CursorDamage> read_scan_cursor(HookHost& host, const std::string& endpoint_id) {
  const auto stored = host.read_state_within(core::digest_cursor_rel(endpoint_id), CURSOR_MAX_BYTES);
  if (!stored) return tl::unexpected(CursorDamage{"cursor", "cannot be read (" + stored.error() + ")"});
  if (!*stored) return std::nullopt;
  auto cursor = decode_cursor(**stored);
  if (!cursor) {
    return tl::unexpected(
        CursorDamage{"cursor", "is not a byte offset: " + text::log_quoted_prefix(**stored, DAMAGED_STATE_LOG_BYTES)});
  }
  if (cursor->transcript) return cursor;
  // A bare offset: an older version kept its transcript in a file beside it.
  auto source = host.read_state_within(core::digest_source_rel(endpoint_id), SOURCE_MAX_BYTES);
  if (!source) return tl::unexpected(CursorDamage{"transcript", "cannot be read (" + source.error() + ")"});
  cursor->transcript = std::move(*source);
  return cursor;
}

bool write_scan_cursor(HookHost& host, const std::string& endpoint_id, const ScanCursor& cursor) {
  if (host.write_state(core::digest_cursor_rel(endpoint_id), encode_cursor(cursor))) return true;
  diag(host, "tag-scan cursor for " + text::log_quoted(endpoint_id) +
                 " could not be written — nothing is sent until it can be");
  return false;
}

}  // namespace ckiv::hook
