#pragma once
// Whose bytes of a transcript are whose. Every session start that serves an
// endpoint notes that the endpoint came to the session's transcript at its
// size then; its session end (or its next start elsewhere) notes where it
// left. A stretch of a transcript belongs to the endpoint that came there
// last, so two endpoints taking turns on one session each send only their
// own replies, and a byte is never anyone's twice.
//
// The stays of a transcript are kept in one file that every endpoint reads
// (state/stays/), and each endpoint keeps the list of its own (its trail).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "hook/host.h"

namespace ckiv::hook {

struct Stay {
  std::string endpoint;
  std::string transcript;
  std::uint64_t seq = 0;  // the endpoint's own number for it, rising
  std::string session_id;
  std::uint64_t from = 0;              // where the endpoint's records begin
  bool fork = false;                   // the file opens with copies of another session's records
  std::optional<std::uint64_t> until;  // where it left, when that was noted
  std::uint64_t at = 0;                // when it came (ms since the epoch)
  // A fork's first own record, once found; the copies lie before it. Kept
  // in the endpoint's trail only.
  std::optional<std::uint64_t> own_from;
  bool operator==(const Stay&) const = default;
};

// The stays of one transcript, in the order the endpoints came.
struct TranscriptStays {
  std::string transcript;
  std::vector<Stay> stays;
  bool operator==(const TranscriptStays&) const = default;
};

// Enough for a day of resumes and compactions on one session; the oldest go.
inline constexpr std::size_t MAX_TRANSCRIPT_STAYS = 64;
inline constexpr std::size_t TRANSCRIPT_STAYS_MAX_BYTES = std::size_t{256} << 10;

std::string encode_transcript_stays(const TranscriptStays& stays);
// Absent for anything that is not a whole record of that transcript.
std::optional<TranscriptStays> decode_transcript_stays(std::string_view text, std::string_view transcript);

// The transcript's stays (none when no endpoint came to it under this
// adapter); the error says why they cannot be used.
tl::expected<TranscriptStays, std::string> read_transcript_stays(HookHost& host, const std::string& transcript);

// Changes the transcript's stays under their lock: damaged ones are said and
// started again. False (said in a line) when the change was not written.
bool change_transcript_stays(HookHost& host, const std::string& transcript,
                             const std::function<void(TranscriptStays&)>& change);

// The file's size now; 0 for one that cannot be read (nothing of it can be sent).
std::uint64_t transcript_size(HookHost& host, const std::string& path);

}  // namespace ckiv::hook
