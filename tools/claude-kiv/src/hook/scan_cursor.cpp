/*
 * Stores two kinds of state as JSON in the host's state files: an endpoint's scan cursor
 * (transcript path, byte offset, arrival time) and a session's list of transcript start marks.
 * read_scan_cursor accepts either the JSON record or a bare decimal offset, and fills a bare
 * offset's transcript from a second file. write_scan_cursor writes only the record form.
 * note_transcript_start appends a mark each time a session starts and keeps the newest MAX_STARTS
 * marks. transcript_start later picks the first of those marks after a given time, treating
 * damaged or unreadable marks as absent after logging them.
 */
#include "hook/scan_cursor.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/diag.h"
#include "hook/outbox.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

namespace {

using nlohmann::json;

// Null when the key is missing or not a string, so callers test presence and type at once.
const std::string* string_at(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> unsigned_at(const json& object, const char* key) {
  const auto it = object.find(key);
  // is_number_unsigned rejects negatives and fractions, so -1 or 1.5 reads as missing.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A path is outside text: a stray bad byte must not throw.
std::string dump(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// from_chars must consume all of the trimmed text. So " 42 " gives 42, while "42x" or empty text
// gives none, and a value past the uint64 range fails as out of range.
std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string encode_cursor(const ScanCursor& cursor) {
  // An absent transcript is written as the empty string, so a record read back always has a
  // transcript, possibly an empty one.
  return dump(json{{"transcript", cursor.transcript.value_or("")}, {"offset", cursor.offset}, {"since", cursor.since}});
}

std::optional<ScanCursor> decode_cursor(std::string_view text) {
  // The bare-offset form is tried first. It comes back with no transcript and since 0, and
  // read_scan_cursor then completes it.
  if (const auto offset = parse_cursor(text)) return ScanCursor{std::nullopt, *offset, 0};
  // With exceptions off, bad JSON parses to a discarded value, which fails the is_object test.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto* transcript = string_at(doc, "transcript");
  const auto offset = unsigned_at(doc, "offset");
  const auto since = unsigned_at(doc, "since");
  // All three members are required: a record without since is rejected rather than defaulted.
  if (transcript == nullptr || !offset || !since) return std::nullopt;
  return ScanCursor{*transcript, *offset, *since};
}

tl::expected<std::optional<ScanCursor>, CursorDamage> read_scan_cursor(HookHost& host, const std::string& endpoint_id) {
  const auto stored = host.read_state_within(core::digest_cursor_rel(endpoint_id), CURSOR_MAX_BYTES);
  if (!stored) return tl::unexpected(CursorDamage{"cursor", "cannot be read (" + stored.error() + ")"});
  // A missing file is not damage; the endpoint simply has no cursor yet.
  if (!*stored) return std::nullopt;
  auto cursor = decode_cursor(**stored);
  if (!cursor) {
    return tl::unexpected(
        CursorDamage{"cursor", "is not a byte offset: " + text::log_quoted_prefix(**stored, DAMAGED_STATE_LOG_BYTES)});
  }
  // A record's transcript, even an empty one, is kept as read; only a bare offset consults the
  // second file.
  if (cursor->transcript) return cursor;
  // A bare offset: an older version kept its transcript in a file beside it.
  auto source = host.read_state_within(core::digest_source_rel(endpoint_id), SOURCE_MAX_BYTES);
  if (!source) return tl::unexpected(CursorDamage{"transcript", "cannot be read (" + source.error() + ")"});
  // A missing source file leaves the transcript absent rather than reporting damage.
  cursor->transcript = std::move(*source);
  return cursor;
}

bool write_scan_cursor(HookHost& host, const std::string& endpoint_id, const ScanCursor& cursor) {
  if (host.write_state(core::digest_cursor_rel(endpoint_id), encode_cursor(cursor))) return true;
  diag(host, "tag-scan cursor for " + text::log_quoted(endpoint_id) +
                 " could not be written — nothing is sent until it can be");
  return false;
}

std::string encode_starts(const TranscriptStarts& starts) {
  json list = json::array();
  for (const auto& start : starts.starts) {
    list.push_back(json{{"offset", start.offset}, {"at", start.at}, {"fork", start.fork}});
  }
  return dump(json{{"session_id", starts.session_id}, {"transcript", starts.transcript}, {"starts", std::move(list)}});
}

std::optional<TranscriptStarts> decode_starts(std::string_view text) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto* session_id = string_at(doc, "session_id");
  const auto* transcript = string_at(doc, "transcript");
  const auto list = doc.find("starts");
  if (session_id == nullptr || transcript == nullptr || list == doc.end() || !list->is_array()) return std::nullopt;
  TranscriptStarts starts{*session_id, *transcript, {}};
  for (const auto& item : *list) {
    // A non-object item, or any missing or mistyped member, rejects the whole mark, not just that
    // item.
    const auto offset = item.is_object() ? unsigned_at(item, "offset") : std::nullopt;
    const auto at = item.is_object() ? unsigned_at(item, "at") : std::nullopt;
    const auto fork = item.is_object() ? item.find("fork") : item.end();
    if (!offset || !at || fork == item.end() || !fork->is_boolean()) return std::nullopt;
    starts.starts.push_back({*offset, *at, fork->get<bool>()});
  }
  return starts;
}

void note_transcript_start(HookHost& host, const std::string& session_id, std::string_view source,
                           const std::string& transcript_path) {
  // Without a session id or a transcript path there is nothing to key the mark by.
  if (session_id.empty() || transcript_path.empty()) return;
  const bool fork = source == "fork";
  std::uint64_t offset = 0;
  // A fork starts at offset 0. Any other source starts at the size read from the file, or at 0
  // when that read fails.
  if (!fork) {
    // Only the size is wanted: the walk stops at the first line it sees.
    offset = host.read_lines_backward(transcript_path, [](std::string_view) { return true; }).value_or(0);
  }
  const std::string rel = core::transcript_start_rel(session_id);
  const auto stored = host.read_state_within(rel, START_MAX_BYTES);
  // An absent or undecodable mark starts a fresh list, as does a mark from another session id or
  // transcript path, and the old starts are dropped.
  auto starts = stored && *stored ? decode_starts(**stored) : std::nullopt;
  if (!starts || starts->session_id != session_id || starts->transcript != transcript_path) {
    starts = TranscriptStarts{session_id, transcript_path, {}};
  }
  starts->starts.push_back({offset, host.now(), fork});
  // Each call appends one start, so dropping the front keeps the newest MAX_STARTS in oldest-first
  // order.
  if (starts->starts.size() > MAX_STARTS) starts->starts.erase(starts->starts.begin());
  if (!host.write_state(rel, encode_starts(*starts))) {
    diag(host, "could not mark where session " + text::log_quoted(session_id) +
                   " starts in its transcript — an endpoint that moves to it sends only its newest reply");
  }
}

std::optional<TranscriptStart> transcript_start(HookHost& host, const std::string& session_id,
                                                const std::string& transcript_path, std::uint64_t since) {
  if (session_id.empty()) return std::nullopt;
  const auto stored = host.read_state_within(core::transcript_start_rel(session_id), START_MAX_BYTES);
  const auto say = [&](const std::string& why) {
    diag(host, "transcript start of session " + text::log_quoted(session_id) + " " + why +
                   " — only the newest reply of its transcript is sent");
  };
  if (!stored) {
    say("cannot be read (" + stored.error() + ")");
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  const auto starts = decode_starts(**stored);
  if (!starts) {
    say("is not a start mark: " + text::log_quoted_prefix(**stored, DAMAGED_STATE_LOG_BYTES));
    return std::nullopt;
  }
  // Another session's mark (ids that sanitise alike) says nothing here.
  if (starts->session_id != session_id || starts->transcript != transcript_path) return std::nullopt;
  // Starts are oldest first, so this returns the earliest start strictly after since. With starts
  // at 100 and 300 and since 200, it returns the one at 300; a start at exactly 200 would not
  // count.
  for (const auto& start : starts->starts) {
    if (start.at > since) return start;
  }
  // A session that already ran when the endpoint came to the transcript it
  // leaves is no move: the endpoint was there before, or beside it.
  say("predates the endpoint's last move");
  return std::nullopt;
}

}  // namespace ckiv::hook
