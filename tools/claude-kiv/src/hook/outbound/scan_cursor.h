#pragma once
// How far the end-of-turn scan of an endpoint has read each transcript it
// has been on. A mark only moves forward (unless the file was rewritten), so
// no byte of a transcript is read twice, whatever order the endpoint's moves
// and scans come in.
//
// Older versions kept one transcript and offset (and the number of the last
// move followed, or a time); such a cursor is still read, as the mark of that
// transcript.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "hook/host.h"

namespace ckiv::hook {

// A cursor of an older version: where it stood, and the move it had followed.
struct LegacyCursor {
  // Absent for a cursor stored before transcripts were remembered: it is
  // trusted on whatever transcript the scan reads.
  std::optional<std::string> transcript;
  std::uint64_t offset = 0;
  std::uint64_t followed = 0;
  bool operator==(const LegacyCursor&) const = default;
};

struct ScanCursor {
  std::map<std::string, std::uint64_t> marks;  // transcript -> how far it has been read
  std::optional<LegacyCursor> legacy;          // set only when read from an older form
  bool operator==(const ScanCursor&) const = default;
};

// Paths and numbers of the transcripts on a trail.
inline constexpr std::size_t CURSOR_MAX_BYTES = std::size_t{256} << 10;
// The path stored beside an offset by an older version (PATH_MAX).
inline constexpr std::size_t SOURCE_MAX_BYTES = 4096;
// No state of ours counts this far: a larger number is damage.
inline constexpr std::uint64_t MAX_STATE_NUMBER = std::uint64_t{1} << 53;

// A bare offset, as an older version stored it: an unsigned decimal, trimmed;
// absent for anything else.
std::optional<std::uint64_t> parse_cursor(std::string_view text);

std::string encode_cursor(const ScanCursor& cursor);
// The stored text as a cursor: marks, or an older form. Absent for anything else.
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

}  // namespace ckiv::hook
