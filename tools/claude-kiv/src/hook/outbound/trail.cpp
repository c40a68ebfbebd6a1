#include "hook/outbound/trail.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/diag.h"
#include "hook/outbound/json_fields.h"
#include "hook/outbound/outbox.h"
#include "hook/outbound/scan_cursor.h"
#include "text/log_quote.h"

namespace ckiv::hook {

namespace {

using nlohmann::json;

std::optional<Place> decode_place(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto* transcript = fields::string_at(item, "transcript");
  const auto offset = fields::unsigned_at(item, "offset");
  if (transcript == nullptr || !offset) return std::nullopt;
  return Place{*transcript, *offset};
}

std::optional<Move> decode_move(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto seq = fields::unsigned_at(item, "seq");
  const auto* session_id = fields::string_at(item, "session_id");
  const auto place = decode_place(item);
  const auto fork = fields::bool_at(item, "fork");
  if (!seq || session_id == nullptr || !place || !fork) return std::nullopt;
  Move move{*seq, *session_id, place->transcript, place->offset, *fork, std::nullopt};
  if (const auto left = item.find("left"); left != item.end()) {
    move.left = decode_place(*left);
    if (!move.left) return std::nullopt;
  }
  return move;
}

// The file's size now; 0 for one that cannot be read (nothing of it can be sent).
std::uint64_t size_of(HookHost& host, const std::string& path) {
  // Only the size is wanted: the walk stops at the first line it sees.
  return host.read_lines_backward(path, [](std::string_view) { return true; }).value_or(0);
}

}  // namespace

std::string encode_trail(const Trail& trail) {
  json moves = json::array();
  for (const auto& move : trail.moves) {
    json item{{"seq", move.seq},
              {"session_id", move.session_id},
              {"transcript", move.transcript},
              {"offset", move.offset},
              {"fork", move.fork}};
    if (move.left) item["left"] = json{{"transcript", move.left->transcript}, {"offset", move.left->offset}};
    moves.push_back(std::move(item));
  }
  return fields::dump(json{{"v", 1}, {"moves", std::move(moves)}});
}

std::optional<Trail> decode_trail(std::string_view text) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || fields::unsigned_at(doc, "v") != 1u) return std::nullopt;
  const auto moves = doc.find("moves");
  if (moves == doc.end() || !moves->is_array()) return std::nullopt;
  Trail trail;
  for (const auto& item : *moves) {
    auto move = decode_move(item);
    // Numbers only rise: a trail out of order cannot say which moves were followed.
    if (!move || (!trail.moves.empty() && move->seq <= trail.moves.back().seq)) return std::nullopt;
    trail.moves.push_back(std::move(*move));
  }
  return trail;
}

tl::expected<Trail, std::string> read_trail(HookHost& host, const std::string& endpoint_id) {
  const auto stored = host.read_state_within(core::digest_trail_rel(endpoint_id), TRAIL_MAX_BYTES);
  if (!stored) return tl::unexpected("cannot be read (" + stored.error() + ")");
  if (!*stored) return Trail{};
  auto trail = decode_trail(**stored);
  if (!trail) return tl::unexpected("is not a trail: " + text::log_quoted_prefix(**stored, DAMAGED_STATE_LOG_BYTES));
  return std::move(*trail);
}

void note_move(HookHost& host, const std::string& endpoint_id, const std::string& session_id, std::string_view source,
               const std::string& transcript_path) {
  if (endpoint_id.empty() || session_id.empty() || transcript_path.empty()) return;
  const auto stored_cursor = read_scan_cursor(host, endpoint_id);
  const auto* cursor = stored_cursor && *stored_cursor ? &**stored_cursor : nullptr;
  const std::uint64_t followed = cursor != nullptr ? cursor->trail : 0;

  auto read = read_trail(host, endpoint_id);
  if (!read) {
    diag(host, "tag-scan trail of " + text::log_quoted(endpoint_id) + " " + read.error() +
                   " — started again; the scan follows only the moves from here on");
  }
  Trail trail = read.value_or(Trail{});

  Move move{std::max(followed, trail.moves.empty() ? 0 : trail.moves.back().seq) + 1,
            session_id,
            transcript_path,
            0,
            false,
            std::nullopt};
  move.fork = source == "fork";
  if (!move.fork) move.offset = size_of(host, transcript_path);
  const std::string* here = !trail.moves.empty()                      ? &trail.moves.back().transcript
                            : cursor != nullptr && cursor->transcript ? &*cursor->transcript
                                                                      : nullptr;
  if (here != nullptr && !here->empty()) move.left = Place{*here, size_of(host, *here)};
  trail.moves.push_back(std::move(move));

  while (trail.moves.size() > MAX_MOVES) {
    // Moves the cursor has followed only help tell a fork's copies: they go first.
    const auto oldest = trail.moves.begin();
    if (oldest->seq > followed) {
      diag(host, "tag-scan trail of " + text::log_quoted(endpoint_id) + " holds " + std::to_string(MAX_MOVES) +
                     " moves no scan has followed — the move to " + text::log_quoted(oldest->transcript) +
                     " is dropped, and replies written there after the endpoint's last scan are not sent");
    }
    trail.moves.erase(oldest);
  }

  if (!host.write_state(core::digest_trail_rel(endpoint_id), encode_trail(trail))) {
    diag(host, "tag-scan trail of " + text::log_quoted(endpoint_id) + " could not be written — the move to " +
                   text::log_quoted(transcript_path) + " is not followed; its scan sends only its newest reply");
  }
}

}  // namespace ckiv::hook
