/*
 * Reads and writes the per-endpoint scan cursor, a map from transcript path to byte offset stored
 * as JSON version 2. Older stored forms, a bare decimal offset or an object with transcript,
 * offset and trail or since, decode into a LegacyCursor. read_scan_cursor reads the state file
 * under a size cap and treats a missing file as no cursor. It reports an unreadable or undecodable
 * file as damage, and for a bare offset it takes the transcript from a separate source file.
 * write_scan_cursor logs a failed write and returns false.
 */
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
  // Surrounding white space is dropped, so " 42\n" reads as 42; "-1" and "42abc" read as absent.
  text = text::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string encode_cursor(const ScanCursor& cursor) {
  json marks = json::object();
  for (const auto& [transcript, offset] : cursor.marks) marks[transcript] = offset;
  return fields::dump(json{{"v", 2}, {"marks", std::move(marks)}});
}

namespace {

std::optional<ScanCursor> decode_marks(const json& doc) {
  const auto marks = doc.find("marks");
  if (marks == doc.end() || !marks->is_object()) return std::nullopt;
  ScanCursor cursor;
  for (const auto& [transcript, offset] : marks->items()) {
    // One offset that is not an unsigned number rejects the whole cursor.
    if (!offset.is_number_unsigned()) return std::nullopt;
    cursor.marks.emplace(transcript, offset.get<std::uint64_t>());
  }
  return cursor;
}

}  // namespace

std::optional<ScanCursor> decode_cursor(std::string_view text) {
  // A bare number is tried first, so "42", which is also valid JSON, becomes a legacy cursor with
  // no transcript yet.
  if (const auto offset = parse_cursor(text)) return ScanCursor{{}, LegacyCursor{std::nullopt, *offset, 0}};
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  // Once "v" is present only version 2 is accepted; any other value or type fails instead of
  // falling back to the legacy form.
  if (doc.contains("v")) return fields::unsigned_at(doc, "v") == 2u ? decode_marks(doc) : std::nullopt;
  const auto* transcript = fields::string_at(doc, "transcript");
  const auto offset = fields::unsigned_at(doc, "offset");
  // The version before the trail stamped a time instead: no move followed yet.
  const bool trail = doc.contains("trail");
  const auto followed = trail ? fields::unsigned_at(doc, "trail") : fields::unsigned_at(doc, "since");
  if (transcript == nullptr || !offset || !followed) return std::nullopt;
  // A move number no trail could hold would wrap the next one to 0.
  if (trail && *followed > MAX_STATE_NUMBER) return std::nullopt;
  // A cursor stamped with "since" starts its move count at 0.
  return ScanCursor{{}, LegacyCursor{*transcript, *offset, trail ? *followed : 0}};
}

tl::expected<std::optional<ScanCursor>, CursorDamage> read_scan_cursor(HookHost& host, const std::string& endpoint_id) {
  const auto stored = host.read_state_within(core::digest_cursor_rel(endpoint_id), CURSOR_MAX_BYTES);
  if (!stored) return tl::unexpected(CursorDamage{"cursor", "cannot be read (" + stored.error() + ")"});
  // A missing file is no cursor, not damage.
  if (!*stored) return std::nullopt;
  auto cursor = decode_cursor(**stored);
  if (!cursor) {
    return tl::unexpected(
        CursorDamage{"cursor", "is not a byte offset: " + text::log_quoted_prefix(**stored, DAMAGED_STATE_LOG_BYTES)});
  }
  // A version 2 cursor, or a legacy one that already names its transcript, needs nothing more.
  if (!cursor->legacy || cursor->legacy->transcript) return cursor;
  // A bare offset: an older version kept its transcript in a file beside it.
  auto source = host.read_state_within(core::digest_source_rel(endpoint_id), SOURCE_MAX_BYTES);
  if (!source) return tl::unexpected(CursorDamage{"transcript", "cannot be read (" + source.error() + ")"});
  // An absent source file leaves the transcript unset.
  cursor->legacy->transcript = std::move(*source);
  return cursor;
}

bool write_scan_cursor(HookHost& host, const std::string& endpoint_id, const ScanCursor& cursor) {
  if (host.write_state(core::digest_cursor_rel(endpoint_id), encode_cursor(cursor))) return true;
  diag(host, "tag-scan cursor for " + text::log_quoted(endpoint_id) +
                 " could not be written — nothing is sent until it can be");
  return false;
}

}  // namespace ckiv::hook
