/*
 * Keeps, per transcript, one shared JSON document ("v" 1, the path, then every endpoint's stays in
 * the order they came) and changes it under that transcript's stays lock. read_transcript_stays
 * turns a missing file into an empty list, and text that is unreadable or belongs to another path
 * into an error string. change_transcript_stays reads the list, applies the caller's change, keeps
 * only the newest MAX_TRANSCRIPT_STAYS and writes it back. Items leave out the transcript, which
 * the document holds once, and own_from, which only the endpoint's trail keeps.
 */
#include "hook/outbound/stays.h"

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

// "until" is written only when set, so an open stay has no key at all rather than a null.
json encode_stay(const Stay& stay) {
  json item{{"endpoint", stay.endpoint}, {"seq", stay.seq},   {"session_id", stay.session_id},
            {"from", stay.from},         {"fork", stay.fork}, {"at", stay.at}};
  if (stay.until) item["until"] = *stay.until;
  return item;
}

// Every field but "until" is required, and a missing or mistyped one rejects the item. The
// transcript comes from the caller because items do not carry it, and own_from always starts
// absent.
std::optional<Stay> decode_stay(const json& item, std::string_view transcript) {
  if (!item.is_object()) return std::nullopt;
  const auto* endpoint = fields::string_at(item, "endpoint");
  const auto seq = fields::unsigned_at(item, "seq");
  const auto* session_id = fields::string_at(item, "session_id");
  const auto from = fields::unsigned_at(item, "from");
  const auto fork = fields::bool_at(item, "fork");
  const auto at = fields::unsigned_at(item, "at");
  if (endpoint == nullptr || !seq || *seq > MAX_STATE_NUMBER || session_id == nullptr || !from || !fork || !at) {
    return std::nullopt;
  }
  Stay stay{*endpoint, std::string(transcript), *seq, *session_id, *from, *fork, std::nullopt, *at, std::nullopt};
  // A present "until" that is not an unsigned number rejects the item. It is not read as an open
  // stay, so a damaged end is never taken for a stay still being written.
  if (item.contains("until")) {
    stay.until = fields::unsigned_at(item, "until");
    if (!stay.until) return std::nullopt;
  }
  return stay;
}

}  // namespace

std::string encode_transcript_stays(const TranscriptStays& stays) {
  json items = json::array();
  for (const auto& stay : stays.stays) items.push_back(encode_stay(stay));
  return fields::dump(json{{"v", 1}, {"transcript", stays.transcript}, {"stays", std::move(items)}});
}

std::optional<TranscriptStays> decode_transcript_stays(std::string_view text, std::string_view transcript) {
  // Parses without exceptions: malformed text yields a discarded value that fails is_object, so it
  // comes back absent like any other wrong shape.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || fields::unsigned_at(doc, "v") != 1u) return std::nullopt;
  // Two paths whose names hash alike must not share stays.
  const auto* path = fields::string_at(doc, "transcript");
  const auto items = doc.find("stays");
  if (path == nullptr || *path != transcript || items == doc.end() || !items->is_array()) return std::nullopt;
  TranscriptStays stays{std::string(transcript), {}};
  // One bad item rejects the whole list, so no caller works from a partial set that could hand
  // bytes to the wrong endpoint.
  for (const auto& item : *items) {
    auto stay = decode_stay(item, transcript);
    if (!stay) return std::nullopt;
    stays.stays.push_back(std::move(*stay));
  }
  return stays;
}

// A failed read and undecodable text both become error strings, the latter quoting the start of
// the stored text. A missing file is simply an empty list.
tl::expected<TranscriptStays, std::string> read_transcript_stays(HookHost& host, const std::string& transcript) {
  const auto stored = host.read_state_within(core::transcript_stays_rel(transcript), TRANSCRIPT_STAYS_MAX_BYTES);
  if (!stored) return tl::unexpected("cannot be read (" + stored.error() + ")");
  if (!*stored) return TranscriptStays{transcript, {}};
  auto stays = decode_transcript_stays(**stored, transcript);
  if (!stays) {
    return tl::unexpected("are not stays of it: " + text::log_quoted_prefix(**stored, DAMAGED_STATE_LOG_BYTES));
  }
  return std::move(*stays);
}

bool change_transcript_stays(HookHost& host, const std::string& transcript,
                             const std::function<void(TranscriptStays&)>& change) {
  const auto locked = host.lock_stays(transcript);
  if (!locked) {
    // A change made unlocked may lose another's; one not made loses this one for sure.
    diag(host, "stays of " + text::log_quoted(transcript) + " changed without their lock — " + locked.error());
  }
  // Read after taking the lock, so the change applies to the latest list another endpoint wrote.
  auto read = read_transcript_stays(host, transcript);
  if (!read) {
    diag(host, "stays of " + text::log_quoted(transcript) + " " + read.error() +
                   " — started again; replies written there before are sent by whoever stays on it");
  }
  // A damaged or unreadable list is replaced by an empty one so the change still lands, and
  // whatever it held is lost.
  TranscriptStays stays = read.value_or(TranscriptStays{transcript, {}});
  change(stays);
  // The oldest stays are at the front, so trimming erases from there. For example, 70 stays after
  // the change lose the first 6.
  if (stays.stays.size() > MAX_TRANSCRIPT_STAYS) {
    stays.stays.erase(stays.stays.begin(),
                      stays.stays.begin() + static_cast<std::ptrdiff_t>(stays.stays.size() - MAX_TRANSCRIPT_STAYS));
  }
  const bool written = host.write_state(core::transcript_stays_rel(transcript), encode_transcript_stays(stays));
  // Only a lock that was taken is released, and only after the write, so no other change reads
  // between this read and this write.
  if (locked) host.unlock_stays(transcript);
  if (!written) {
    diag(host, "stays of " + text::log_quoted(transcript) +
                   " could not be written — another endpoint there may take this one's replies for its own");
  }
  return written;
}

std::uint64_t transcript_size(HookHost& host, const std::string& path) {
  // Only the size is wanted: the walk stops at the first line it sees.
  return host.read_lines_backward(path, [](std::string_view) { return true; }).value_or(0);
}

}  // namespace ckiv::hook
