#pragma once
// An endpoint's trail: its own stays on every transcript it has been on,
// oldest first, and how far its scan has read each transcript. The scan
// sends the replies of the stays it has not read to their end; session start
// and end note where the endpoint came and where it left.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "hook/host.h"
#include "hook/outbound/scan_cursor.h"
#include "hook/outbound/stays.h"

namespace ckiv::hook {

// Holds the endpoint's scan lock while it lives: the scan, and the session
// start and end that change the endpoint's trail, run one at a time.
class ScanLock {
 public:
  ScanLock(HookHost& host, std::string id) : host_(host), id_(std::move(id)), held_(host.lock_tag_scan(id_)) {}
  ~ScanLock() {
    if (held_) host_.unlock_tag_scan(id_);
  }
  ScanLock(const ScanLock&) = delete;
  ScanLock& operator=(const ScanLock&) = delete;
  bool held() const { return held_.has_value(); }
  const std::string& why_not() const { return held_.error(); }

 private:
  HookHost& host_;
  std::string id_;
  tl::expected<void, std::string> held_;
};

struct Trail {
  std::vector<Stay> stays;  // the endpoint's own, oldest first, numbers rising
  bool operator==(const Trail&) const = default;
};

// Stays kept: enough for a day of /clear between two scans; the ones read to
// their end go first.
inline constexpr std::size_t MAX_TRAIL_STAYS = 32;
// Two paths a stay.
inline constexpr std::size_t TRAIL_MAX_BYTES = std::size_t{1} << 20;

std::string encode_trail(const Trail& trail);

// A stored trail: this version's stays, or the moves an older version noted
// (`moves`, which a cursor of that version follows by number); each move
// names the transcript it left and that one's size then.
struct StoredTrail {
  struct Left {
    std::string transcript;
    std::uint64_t offset = 0;
  };
  Trail trail;
  bool moves = false;
  std::vector<std::optional<Left>> lefts;  // one per move
};
// Absent for anything that is not a whole trail.
std::optional<StoredTrail> decode_trail(std::string_view text, std::string_view endpoint_id);

// Where the endpoint's stays end, as far as is known: where it left, where
// the next endpoint came (to this transcript's stays), or where it came
// again itself. None while it may still be writing there.
std::optional<std::uint64_t> stay_end(const Stay& stay, const Trail& trail, const TranscriptStays* stays);

// The endpoint's trail and cursor, read together (an older version's cursor
// and moves become stays and marks). `transcript` is the session's own, which
// a cursor of the oldest form stood on.
struct EndpointState {
  Trail trail;
  ScanCursor cursor;
  bool has_cursor = false;         // false: the endpoint's first scan
  bool cursor_damaged = false;     // said; the scan starts afresh
  bool upgraded = false;           // read from an older form: written back in this one
  std::uint64_t next_seq() const;  // for the endpoint's next stay
  // The endpoint's last stay on the transcript; null when it has none.
  const Stay* last_on(const std::string& transcript) const;
};
// Damage is said and cleared; a damaged cursor only by the scan, which replaces it.
enum class Reader { Scan, Lifecycle };
EndpointState read_endpoint_state(HookHost& host, const std::string& endpoint_id, const std::string& transcript,
                                  Reader reader);

// Writes the trail, its oldest stays dropped beyond the bound (those read to
// their end first; another is said). False when it was not written.
bool write_trail(HookHost& host, const std::string& endpoint_id, EndpointState& state);
// Writes the trail as it is; false (said) when it was not written.
bool store_trail(HookHost& host, const std::string& endpoint_id, const Trail& trail);

// The endpoint stays on `stay.transcript` from now on: noted where every
// endpoint looks first (a hook killed in between leaves a stay the endpoint's
// next scan takes up), numbered above its stays noted there, then added to
// its trail and written.
void take_stay(HookHost& host, EndpointState& state, Stay stay);

// The endpoint came to the session's transcript as the session starts
// (`source` as Claude Code gives it): a fork's file holds nothing of its own
// yet, whatever is already there; any other start begins at the file's size.
// It left every other transcript it was still on at their size now.
void note_arrival(HookHost& host, const std::string& endpoint_id, const std::string& session_id,
                  std::string_view source, const std::string& transcript_path);

// The endpoint's session ended: it left the transcript at its size now.
void note_departure(HookHost& host, const std::string& endpoint_id, const std::string& session_id,
                    const std::string& transcript_path);

}  // namespace ckiv::hook
