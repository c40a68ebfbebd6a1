/*
 * Reads and writes an endpoint's trail of its own stays, keeping it in step with the shared
 * per-transcript stays and with the scan cursor. read_endpoint_state loads trail and cursor
 * together; it clears a damaged trail and turns an older form (v1 moves plus a one-offset cursor)
 * into stays and marks. Session start and end (note_arrival, note_departure) close open stays, and
 * note_arrival opens a new one through take_stay, which notes it in the shared file before the
 * trail. write_trail bounds the trail, dropping first the stays that stay_end and the cursor marks
 * show were read to their end.
 */
#include "hook/outbound/trail.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ranges>

#include "core/state_paths.h"
#include "hook/diag.h"
#include "hook/outbound/json_fields.h"
#include "hook/outbound/outbox.h"
#include "text/log_quote.h"

namespace ckiv::hook {

namespace {

using nlohmann::json;

// This is the trail's own form (v2): the transcript is kept per item, and the endpoint is not
// stored, so it comes from the caller.
std::optional<Stay> decode_own_stay(const json& item, std::string_view endpoint_id) {
  if (!item.is_object()) return std::nullopt;
  const auto seq = fields::unsigned_at(item, "seq");
  const auto* session_id = fields::string_at(item, "session_id");
  const auto* transcript = fields::string_at(item, "transcript");
  const auto from = fields::unsigned_at(item, "from");
  const auto fork = fields::bool_at(item, "fork");
  const auto at = fields::unsigned_at(item, "at");
  if (!seq || *seq > MAX_STATE_NUMBER || session_id == nullptr || transcript == nullptr || !from || !fork || !at) {
    return std::nullopt;
  }
  Stay stay{std::string(endpoint_id), *transcript, *seq, *session_id, *from, *fork, std::nullopt, *at, std::nullopt};
  for (const auto& [key, field] : {std::pair{"until", &stay.until}, std::pair{"own_from", &stay.own_from}}) {
    if (!item.contains(key)) continue;
    *field = fields::unsigned_at(item, key);
    if (!*field) return std::nullopt;
  }
  return stay;
}

// A move as an older version noted it: a stay that began at `offset`.
std::optional<Stay> decode_move(const json& item, std::string_view endpoint_id,
                                std::optional<StoredTrail::Left>& left) {
  if (!item.is_object()) return std::nullopt;
  const auto seq = fields::unsigned_at(item, "seq");
  const auto* session_id = fields::string_at(item, "session_id");
  const auto* transcript = fields::string_at(item, "transcript");
  const auto offset = fields::unsigned_at(item, "offset");
  const auto fork = fields::bool_at(item, "fork");
  if (!seq || *seq > MAX_STATE_NUMBER || session_id == nullptr || transcript == nullptr || !offset || !fork) {
    return std::nullopt;
  }
  // A present "left" must name a transcript and an offset, or the move is rejected, since it is
  // what closes an earlier stay. It is written to the out-parameter, which the caller keeps beside
  // the move by index.
  if (const auto found = item.find("left"); found != item.end()) {
    const auto* left_transcript = found->is_object() ? fields::string_at(*found, "transcript") : nullptr;
    const auto left_offset = found->is_object() ? fields::unsigned_at(*found, "offset") : std::nullopt;
    if (left_transcript == nullptr || !left_offset) return std::nullopt;
    left = StoredTrail::Left{*left_transcript, *left_offset};
  }
  // The move's offset becomes from. The older form kept no arrival time, so at is 0.
  return Stay{std::string(endpoint_id), *transcript, *seq, *session_id, *offset, *fork, std::nullopt, 0, std::nullopt};
}

// Called only when the read failed or the text did not decode: the first case gives the read
// error, the second quotes the start of the stored text.
std::string trail_damage(const tl::expected<OptText, std::string>& stored) {
  return stored ? "is not a trail: " + text::log_quoted_prefix(**stored, DAMAGED_STATE_LOG_BYTES)
                : "cannot be read (" + stored.error() + ")";
}

// The moves of an older trail not yet followed, after the stay of the cursor
// that followed the others; the transcript a move left ends the stay there.
void upgrade_moves(EndpointState& state, const StoredTrail& moves, const LegacyCursor* legacy,
                   const std::string& here) {
  // Example: a cursor that followed move 3 at offset 500 on A, with moves 2, 3 and 4 where 4 left
  // A at 800, gives A from 500 numbered 3 and closed at 800, then move 4.
  Trail trail;
  if (legacy != nullptr) {
    // A cursor with no transcript, or an empty one, is taken to stand on the session's own
    // transcript.
    const std::string transcript = legacy->transcript && !legacy->transcript->empty() ? *legacy->transcript : here;
    trail.stays.push_back(Stay{{}, transcript, legacy->followed, {}, legacy->offset, false, std::nullopt, 0, {}});
  }
  for (std::size_t i = 0; i < moves.trail.stays.size(); ++i) {
    const Stay& move = moves.trail.stays[i];
    if (legacy != nullptr && move.seq <= legacy->followed) continue;
    // lefts holds one entry per move, so i indexes both. The latest stay on the left transcript is
    // closed only if still open, and never before its own from.
    if (const auto& left = moves.lefts[i]) {
      const auto earlier = std::find_if(trail.stays.rbegin(), trail.stays.rend(),
                                        [&](const Stay& stay) { return stay.transcript == left->transcript; });
      if (earlier != trail.stays.rend() && !earlier->until) earlier->until = std::max(left->offset, earlier->from);
    }
    trail.stays.push_back(move);
  }
  state.trail = std::move(trail);
}

// A move noted unlocked may race a scan; one not noted would be lost for sure.
void said_unlocked(HookHost& host, const std::string& endpoint_id, const ScanLock& lock) {
  diag(host,
       "tag-scan trail of " + text::log_quoted(endpoint_id) + " changed without its scan lock — " + lock.why_not());
}

}  // namespace

// The endpoint is left out because every stay here is its own; read_endpoint_state fills it back
// in.
std::string encode_trail(const Trail& trail) {
  json items = json::array();
  for (const auto& stay : trail.stays) {
    json item{{"seq", stay.seq},
              {"session_id", stay.session_id},
              {"transcript", stay.transcript},
              {"from", stay.from},
              {"fork", stay.fork},
              {"at", stay.at}};
    if (stay.until) item["until"] = *stay.until;
    if (stay.own_from) item["own_from"] = *stay.own_from;
    items.push_back(std::move(item));
  }
  return fields::dump(json{{"v", 2}, {"stays", std::move(items)}});
}

std::optional<StoredTrail> decode_trail(std::string_view text, std::string_view endpoint_id) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  // A missing or non-numeric "v" reads as 0 and is rejected like any version other than 1 (moves)
  // or 2 (stays).
  const std::uint64_t version = fields::unsigned_at(doc, "v").value_or(0);
  const bool moves = version == 1;
  const auto items = doc.find(moves ? "moves" : "stays");
  if ((!moves && version != 2) || items == doc.end() || !items->is_array()) return std::nullopt;
  StoredTrail stored{{}, moves, {}};
  for (const auto& item : *items) {
    std::optional<StoredTrail::Left> left;
    auto stay = stored.moves ? decode_move(item, endpoint_id, left) : decode_own_stay(item, endpoint_id);
    // A left is pushed for every item, absent for stays, so lefts stays index-aligned with the
    // stays.
    stored.lefts.push_back(std::move(left));
    // Numbers only rise: a trail out of order cannot say which stay came last.
    if (!stay || (!stored.trail.stays.empty() && stay->seq <= stored.trail.stays.back().seq)) return std::nullopt;
    stored.trail.stays.push_back(std::move(*stay));
  }
  return stored;
}

// The end is the lowest bound known: the stay's own until, its shared entry's until, the from of
// the entry after that one, and the from of the endpoint's next stay on the same transcript.
std::optional<std::uint64_t> stay_end(const Stay& stay, const Trail& trail, const TranscriptStays* stays) {
  std::optional<std::uint64_t> end = stay.until;
  const auto lower = [&end](std::uint64_t at) { end = end ? std::min(*end, at) : at; };
  if (stays != nullptr) {
    const auto& all = stays->stays;
    const auto own = std::find_if(all.begin(), all.end(), [&](const Stay& other) {
      return other.endpoint == stay.endpoint && other.seq == stay.seq;
    });
    if (own != all.end()) {
      if (own->until) lower(*own->until);
      // The next endpoint to come took over from there.
      if (own + 1 != all.end()) lower((own + 1)->from);
    } else {
      // With no shared entry for this stay, every stay there that starts at or after this one's
      // from bounds it. That covers stays of other endpoints and this endpoint's later ones.
      for (const auto& other : all) {
        if (other.endpoint == stay.endpoint && other.seq <= stay.seq) continue;
        if (other.from >= stay.from) lower(other.from);
      }
    }
  }
  for (const auto& later : trail.stays) {
    if (later.seq > stay.seq && later.transcript == stay.transcript) {
      lower(later.from);
      break;
    }
  }
  // A bound below from is raised to it, leaving an empty stay. For example, from 100 with a later
  // stay from 50 ends at 100, not 50.
  if (end && *end < stay.from) end = stay.from;
  return end;
}

// Numbers start at 1, so a stay numbered 0 inserted ahead of the trail for the oldest cursor still
// keeps them rising.
std::uint64_t EndpointState::next_seq() const { return trail.stays.empty() ? 1 : trail.stays.back().seq + 1; }

const Stay* EndpointState::last_on(const std::string& transcript) const {
  const auto last = std::find_if(trail.stays.rbegin(), trail.stays.rend(),
                                 [&](const Stay& stay) { return stay.transcript == transcript; });
  return last == trail.stays.rend() ? nullptr : &*last;
}

EndpointState read_endpoint_state(HookHost& host, const std::string& endpoint_id, const std::string& transcript,
                                  Reader reader) {
  EndpointState state;
  const std::string trail_rel = core::digest_trail_rel(endpoint_id);
  const auto stored = host.read_state_within(trail_rel, TRAIL_MAX_BYTES);
  std::optional<StoredTrail> trail;
  if (stored && *stored) trail = decode_trail(**stored, endpoint_id);
  if (!stored || (*stored && !trail)) {
    // Said once: it is cleared here.
    diag(host, "tag-scan trail of " + text::log_quoted(endpoint_id) + " " + trail_damage(stored) +
                   " — dropped; the endpoint's scans go on from the transcript they run on");
    host.write_state(trail_rel, "");
  }

  auto cursor = read_scan_cursor(host, endpoint_id);
  if (!cursor) {
    state.cursor_damaged = true;
    // Only the scan reports a damaged cursor. has_cursor stays false here, so lifecycle calls
    // never write one back.
    if (reader == Reader::Scan)
      diag(host, "tag-scan " + cursor.error().what + " of " + text::log_quoted(endpoint_id) + " " + cursor.error().why +
                     " — this scan starts afresh, sending only the newest reply");
  } else if (*cursor) {
    state.has_cursor = true;
    state.cursor = std::move(**cursor);
  }

  // Points into state.cursor, so every use comes before legacy.reset() below.
  const LegacyCursor* legacy = state.cursor.legacy ? &*state.cursor.legacy : nullptr;
  if (trail && trail->moves) {
    upgrade_moves(state, *trail, legacy, transcript);
    state.upgraded = true;
  } else if (trail) {
    state.trail = std::move(trail->trail);
  }
  // The stay upgrade_moves makes for the legacy cursor has no endpoint, so every stay gets this
  // one's id here.
  for (auto& stay : state.trail.stays) stay.endpoint = endpoint_id;
  if (legacy != nullptr) {
    const std::string at = legacy->transcript && !legacy->transcript->empty() ? *legacy->transcript : transcript;
    // The oldest cursor stood on its transcript with no move noted: it stays there from its offset.
    if (state.last_on(at) == nullptr && (state.trail.stays.empty() || state.trail.stays.front().seq > 0)) {
      // Numbered 0 and put first, which keeps the numbers rising. When upgrade_moves already made
      // the legacy stay, last_on finds it and nothing is added.
      state.trail.stays.insert(state.trail.stays.begin(),
                               Stay{endpoint_id, at, 0, {}, legacy->offset, false, std::nullopt, 0, {}});
    }
    // The legacy offset becomes its transcript's mark, so those bytes are not read again. upgraded
    // makes note_arrival write the cursor back in the marks form.
    state.cursor.marks[at] = legacy->offset;
    state.cursor.legacy.reset();
    state.upgraded = true;
  }
  return state;
}

bool write_trail(HookHost& host, const std::string& endpoint_id, EndpointState& state) {
  auto& stays = state.trail.stays;
  // Each transcript's shared stays are read at most once per call. A failed read is cached as
  // absent, and stay_end then goes by the trail alone.
  std::map<std::string, std::optional<TranscriptStays>> known;
  const auto stays_of = [&](const std::string& transcript) -> const TranscriptStays* {
    auto [it, fresh] = known.try_emplace(transcript);
    if (fresh) {
      auto read = read_transcript_stays(host, transcript);
      if (read) it->second = std::move(*read);
    }
    return it->second ? &*it->second : nullptr;
  };
  while (stays.size() > MAX_TRAIL_STAYS) {
    // Finds the oldest stay whose end is known and is either empty or reached by the transcript's
    // mark. For example, a stay from 100 ending at 400 goes once the mark is 400, not while it is
    // 350.
    auto done = std::find_if(stays.begin(), stays.end(), [&](const Stay& stay) {
      const auto end = stay_end(stay, state.trail, stays_of(stay.transcript));
      const auto mark = state.cursor.marks.find(stay.transcript);
      return end && (*end == stay.from || (mark != state.cursor.marks.end() && mark->second >= *end));
    });
    // With no such stay the oldest goes anyway, so the loop always ends at MAX_TRAIL_STAYS.
    if (done == stays.end()) {
      done = stays.begin();
      diag(host, "tag-scan trail of " + text::log_quoted(endpoint_id) + " holds " + std::to_string(MAX_TRAIL_STAYS) +
                     " stays no scan has read to their end — the stay on " + text::log_quoted(done->transcript) +
                     " is dropped, and replies written there after the endpoint's last scan are not sent");
    }
    stays.erase(done);
  }
  return store_trail(host, endpoint_id, state.trail);
}

bool store_trail(HookHost& host, const std::string& endpoint_id, const Trail& trail) {
  if (host.write_state(core::digest_trail_rel(endpoint_id), encode_trail(trail))) return true;
  diag(host, "tag-scan trail of " + text::log_quoted(endpoint_id) +
                 " could not be written — the endpoint's last move is not followed; its scan goes on from the "
                 "transcript it runs on");
  return false;
}

void take_stay(HookHost& host, EndpointState& state, Stay stay) {
  // The shared file may hold higher numbers than the trail (a cleared trail restarts at 1). The
  // new stay is therefore numbered past every one of this endpoint's there, and the trail gets
  // that same number.
  change_transcript_stays(host, stay.transcript, [&](TranscriptStays& stays) {
    for (const auto& other : stays.stays) {
      if (other.endpoint == stay.endpoint) stay.seq = std::max(stay.seq, other.seq + 1);
    }
    stays.stays.push_back(stay);
  });
  // The id is copied here because stay is moved into the trail next.
  const std::string endpoint_id = stay.endpoint;
  state.trail.stays.push_back(std::move(stay));
  write_trail(host, endpoint_id, state);
}

void note_arrival(HookHost& host, const std::string& endpoint_id, const std::string& session_id,
                  std::string_view source, const std::string& transcript_path) {
  if (endpoint_id.empty() || session_id.empty() || transcript_path.empty()) return;
  const ScanLock lock(host, endpoint_id);
  if (!lock.held()) said_unlocked(host, endpoint_id, lock);
  EndpointState state = read_endpoint_state(host, endpoint_id, transcript_path, Reader::Lifecycle);

  // It left every other transcript it was still on: what is written there from now on is not its.
  for (auto& stay : state.trail.stays) {
    // Only the last open stay on each other transcript is closed; earlier ones end where the later
    // one began, by stay_end.
    if (stay.until || stay.transcript == transcript_path || state.last_on(stay.transcript) != &stay) continue;
    // The stay is closed at the size now, never below from, and its shared entry with the same
    // number gets the same end unless that entry already has one.
    const std::uint64_t size = std::max(transcript_size(host, stay.transcript), stay.from);
    stay.until = size;
    change_transcript_stays(host, stay.transcript, [&](TranscriptStays& stays) {
      for (auto& other : stays.stays) {
        if (other.endpoint == endpoint_id && other.seq == stay.seq && !other.until) other.until = size;
      }
    });
  }

  // A fork's stay covers the file from 0. Any other start begins at the size now, so what was
  // already there is not this endpoint's.
  const bool fork = source == "fork";
  Stay stay{
      endpoint_id, transcript_path, state.next_seq(), session_id,  fork ? 0 : transcript_size(host, transcript_path),
      fork,        std::nullopt,    host.now(),       std::nullopt};
  // take_stay's write of the trail also carries the stays closed above.
  take_stay(host, state, std::move(stay));
  // Only a cursor read from an older form is written back. A missing or damaged one is left to the
  // scan.
  if (state.upgraded && state.has_cursor) write_scan_cursor(host, endpoint_id, state.cursor);
}

void note_departure(HookHost& host, const std::string& endpoint_id, const std::string& session_id,
                    const std::string& transcript_path) {
  if (endpoint_id.empty() || session_id.empty() || transcript_path.empty()) return;
  const ScanLock lock(host, endpoint_id);
  if (!lock.held()) said_unlocked(host, endpoint_id, lock);
  EndpointState state = read_endpoint_state(host, endpoint_id, transcript_path, Reader::Lifecycle);
  const auto open = [&](const Stay& stay) {
    return stay.endpoint == endpoint_id && stay.session_id == session_id && !stay.until;
  };
  bool trail_open = false;
  for (const auto& stay : state.trail.stays)
    trail_open = trail_open || (stay.transcript == transcript_path && open(stay));
  // This read only tells whether a stay is open; the change below reads the list again under the
  // lock.
  const auto stays = read_transcript_stays(host, transcript_path);
  const bool noted_open = stays && std::any_of(stays->stays.begin(), stays->stays.end(), open);
  if (!trail_open && !noted_open) return;

  // Both places close at max(size, from). For example, a stay from 1000 on a file now 900 bytes
  // long ends at 1000.
  const std::uint64_t size = transcript_size(host, transcript_path);
  change_transcript_stays(host, transcript_path, [&](TranscriptStays& all) {
    for (auto& stay : all.stays) {
      if (open(stay)) stay.until = std::max(size, stay.from);
    }
  });
  // A stay open only in the shared file is closed there alone, and the trail is not written.
  if (!trail_open) return;
  for (auto& stay : state.trail.stays) {
    if (stay.transcript == transcript_path && open(stay)) stay.until = std::max(size, stay.from);
  }
  write_trail(host, endpoint_id, state);
}

}  // namespace ckiv::hook
