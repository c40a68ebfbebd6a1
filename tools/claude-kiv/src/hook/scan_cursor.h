#pragma once
// Where the end-of-turn scan of an endpoint stands, and where each session's
// transcript stood each time the session started.
//
// The cursor is one record, the transcript and the byte offset in it, written
// whole at once: an offset beside another transcript's path would send that
// transcript's lines again. A cursor stored as two files (the offset, then
// the path beside it) is still read.
//
// A session's start mark lets the scan that follows the endpoint onto a new
// transcript (after /clear, a fork, a resume) send every reply the transcript
// gained since the endpoint moved to it, and none it held before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "hook/host.h"

namespace ckiv::hook {

struct ScanCursor {
  // Absent for a cursor stored before transcripts were remembered: it is
  // trusted on whatever transcript the scan reads.
  std::optional<std::string> transcript;
  std::uint64_t offset = 0;
  // When the endpoint came to this transcript (host clock, ms); 0 when not known.
  std::uint64_t since = 0;
  bool operator==(const ScanCursor&) const = default;
};

// One path, escaped, and two numbers.
inline constexpr std::size_t CURSOR_MAX_BYTES = std::size_t{32} << 10;
// The path stored beside an offset by an older version (PATH_MAX).
inline constexpr std::size_t SOURCE_MAX_BYTES = 4096;
// A session's start mark: one path, escaped, and its starts.
inline constexpr std::size_t START_MAX_BYTES = std::size_t{64} << 10;

// A bare offset, as an older version stored it: an unsigned decimal, trimmed;
// absent for anything else.
std::optional<std::uint64_t> parse_cursor(std::string_view text);

std::string encode_cursor(const ScanCursor& cursor);
// The stored text as a cursor: a record, or a bare offset of an older version
// (its transcript is then read beside it). Absent for anything else.
std::optional<ScanCursor> decode_cursor(std::string_view text);

// Why the stored cursor cannot be used: which file ("cursor", "transcript") and what is wrong with it.
struct CursorDamage {
  std::string what;
  std::string why;
};
// The endpoint's cursor; none when it has none yet.
tl::expected<std::optional<ScanCursor>, CursorDamage> read_scan_cursor(HookHost& host, const std::string& endpoint_id);
// False when it was not written (said in one line).
bool write_scan_cursor(HookHost& host, const std::string& endpoint_id, const ScanCursor& cursor);

// Where a session's transcript stood each time the session started (it
// starts again on every resume), oldest first.
struct TranscriptStart {
  std::uint64_t offset = 0;
  std::uint64_t at = 0;  // host clock, ms
  bool fork = false;     // the file opens with copies of the records it was forked from
  bool operator==(const TranscriptStart&) const = default;
};
struct TranscriptStarts {
  std::string session_id;
  std::string transcript;
  std::vector<TranscriptStart> starts;
  bool operator==(const TranscriptStarts&) const = default;
};

// The starts a mark keeps, the newest.
inline constexpr std::size_t MAX_STARTS = 16;

std::string encode_starts(const TranscriptStarts& starts);
std::optional<TranscriptStarts> decode_starts(std::string_view text);

// Marks where the session's transcript stands as the session starts. A fork's
// file holds nothing of its own yet, whatever is already there.
void note_transcript_start(HookHost& host, const std::string& session_id, std::string_view source,
                           const std::string& transcript_path);

// Where the endpoint, on a transcript it came to at `since`, starts reading
// the session's transcript it moves to: where that session first started
// after `since`, as the endpoint may have been there since (a Stop that never
// ran, a resume). Absent when it started only before (the endpoint was there
// already, or beside it) or left no usable mark.
std::optional<TranscriptStart> transcript_start(HookHost& host, const std::string& session_id,
                                                const std::string& transcript_path, std::uint64_t since);

}  // namespace ckiv::hook
