#pragma once
// Where the end-of-turn scan of an endpoint stands.
//
// The cursor is one record, the transcript, the byte offset in it and the
// last move of the endpoint's trail it has followed, written whole at once:
// an offset beside another transcript's path would send that transcript's
// lines again. A cursor stored as two files (the offset, then the path beside
// it) is still read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "hook/host.h"

namespace ckiv::hook {

struct ScanCursor {
  // Absent for a cursor stored before transcripts were remembered: it is
  // trusted on whatever transcript the scan reads.
  std::optional<std::string> transcript;
  std::uint64_t offset = 0;
  std::uint64_t trail = 0;  // the number of the last move followed; 0 for none
  bool operator==(const ScanCursor&) const = default;
};

// One path, escaped, and two numbers.
inline constexpr std::size_t CURSOR_MAX_BYTES = std::size_t{32} << 10;
// The path stored beside an offset by an older version (PATH_MAX).
inline constexpr std::size_t SOURCE_MAX_BYTES = 4096;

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

}  // namespace ckiv::hook
