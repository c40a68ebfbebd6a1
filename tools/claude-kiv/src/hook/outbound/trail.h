#pragma once
// Where an endpoint went: each session start that serves the endpoint notes
// the transcript it came to and where its own records begin there. The
// end-of-turn scan follows these moves from the transcript its cursor is on
// to the one it runs on, so a reply is sent by the endpoint that wrote it,
// once, whatever the order of /clear, forks, resumes and missed Stops.
//
// Each move has a number that only grows; the cursor keeps the number of the
// move it stands after, so the cursor and the moves it has followed change in
// one write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "hook/host.h"

namespace ckiv::hook {

// A transcript and a byte offset in it.
struct Place {
  std::string transcript;
  std::uint64_t offset = 0;
  bool operator==(const Place&) const = default;
};

struct Move {
  std::uint64_t seq = 0;
  std::string session_id;
  std::string transcript;
  std::uint64_t offset = 0;   // where the endpoint's own records begin in it
  bool fork = false;          // the file opens with copies of the records it was forked from
  std::optional<Place> left;  // the transcript the endpoint left, and its size then
  bool operator==(const Move&) const = default;
};

struct Trail {
  std::vector<Move> moves;  // oldest first, numbers rising
  bool operator==(const Trail&) const = default;
};

// Moves kept: enough for a day of /clear between two scans; the oldest
// followed ones go first.
inline constexpr std::size_t MAX_MOVES = 32;
// Two paths a move.
inline constexpr std::size_t TRAIL_MAX_BYTES = std::size_t{1} << 20;

std::string encode_trail(const Trail& trail);
// Absent for anything that is not a whole trail.
std::optional<Trail> decode_trail(std::string_view text);

// The endpoint's trail (empty when it has none); the error says why it cannot be used.
tl::expected<Trail, std::string> read_trail(HookHost& host, const std::string& endpoint_id);

// Notes that the endpoint came to the session's transcript as the session
// starts (`source` as Claude Code gives it). A fork's file holds nothing of
// its own yet, whatever is already there; any other start begins at the
// file's size.
void note_move(HookHost& host, const std::string& endpoint_id, const std::string& session_id, std::string_view source,
               const std::string& transcript_path);

}  // namespace ckiv::hook
