/*
 * Maps ids to the adapter's paths. Relative state paths take the form state/<folder>/<sanitised
 * id><extension>. Transcript stays are keyed by file name plus a hash of the whole path. Park
 * folders sit under the absolute root, with each character outside the park-name set replaced by
 * one '_'. Sanitising drops bytes rather than replacing them, so distinct ids can map to the same
 * path.
 */
#include "core/state_paths.h"

#include <cstdint>

#include "text/unicode.h"

namespace ckiv::core {

namespace {

std::string state_rel(std::string_view folder, std::string_view id, std::string_view extension) {
  std::string path = "state/";
  path += folder;
  path += '/';
  // Dropping '/' keeps the result a single name inside the folder: "a/../b" becomes "a..b". An id
  // made only of dropped bytes leaves the bare extension, as in "state/gate/.gate".
  path += sanitize_state_id(id);
  path += extension;
  return path;
}

bool is_state_id_char(char c) {
  // ASCII only: every byte of a multibyte UTF-8 character fails each test and is dropped.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// One '_' stands for each character of a park name outside [A-Za-z0-9_-].
bool is_park_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The transcript's key: its file name (a session id) for a reader, the hash of
// its whole path for uniqueness (FNV-1a; the stays record the path and are
// checked against it, so a collision is refused, not merged).
std::string transcript_key(std::string_view path) {
  constexpr std::size_t NAME_KEEP = 64;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Every byte of the whole path feeds the hash, so two folders' transcripts with one file name
  // get different suffixes.
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  const auto slash = path.rfind('/');
  std::string name = sanitize_state_id(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The cut comes after sanitising and bounds the readable part at 64 bytes; uniqueness rests on
  // the hash that follows.
  if (name.size() > NAME_KEEP) name.resize(NAME_KEEP);
  static constexpr char HEX[] = "0123456789abcdef";
  name += '-';
  // Sixteen nibbles are taken from the top down, so the hash always prints as exactly 16 lowercase
  // hex digits, leading zeros kept.
  for (int shift = 60; shift >= 0; shift -= 4) name += HEX[(hash >> shift) & 0xf];
  return name;
}

}  // namespace

std::string sanitize_state_id(std::string_view id) {
  std::string kept;
  kept.reserve(id.size());
  for (char c : id) {
    if (is_state_id_char(c)) kept += c;
  }
  return kept;
}

std::string sid_state_rel(std::string_view endpoint_id) { return state_rel("session", endpoint_id, ".sid"); }
std::string worker_state_rel(std::string_view agent_id) { return state_rel("worker", agent_id, ".wid"); }
std::string wake_park_rel(std::string_view endpoint_id) { return state_rel("wake", endpoint_id, ".park"); }
std::string digest_cursor_rel(std::string_view endpoint_id) { return state_rel("digest", endpoint_id, ".pos"); }
std::string late_heal_rel() { return "state/late-heal.sid"; }
std::string registration_mark_rel(std::string_view session_id) { return state_rel("registered", session_id, ".sid"); }
std::string digest_source_rel(std::string_view endpoint_id) { return state_rel("digest", endpoint_id, ".src"); }
std::string digest_trail_rel(std::string_view endpoint_id) { return state_rel("digest", endpoint_id, ".trail"); }
std::string digest_lock_rel(std::string_view endpoint_id) { return state_rel("digest", endpoint_id, ".lock"); }
// transcript_key is used here, not state_rel, because the key is already sanitised and carries its
// own hash.
std::string transcript_stays_rel(std::string_view transcript_path) {
  return "state/stays/" + transcript_key(transcript_path) + ".stays";
}
std::string transcript_stays_lock_rel(std::string_view transcript_path) {
  return "state/stays/" + transcript_key(transcript_path) + ".lock";
}
std::string watch_latch_rel(std::string_view endpoint_id) { return state_rel("watch", endpoint_id, ".latch"); }
std::string watch_lock_rel(std::string_view endpoint_id) { return state_rel("watch", endpoint_id, ".lock"); }
std::string outbox_rel(std::string_view endpoint_id) { return state_rel("outbox", endpoint_id, ".out"); }
std::string outbox_progress_rel(std::string_view endpoint_id) { return state_rel("outbox", endpoint_id, ".done"); }
std::string gate_rel(std::string_view endpoint_id) { return state_rel("gate", endpoint_id, ".gate"); }
std::string gate_lock_rel(std::string_view endpoint_id) { return state_rel("gate", endpoint_id, ".lock"); }

std::string state_root(std::string_view home) {
  std::string root(home);
  root += '/';
  root += STATE_ROOT_NAME;
  return root;
}

std::string msg_park_dir(std::string_view home, std::string_view endpoint_name) {
  std::string dir = state_root(home);
  dir += "/msgpark/";
  for (std::size_t at = 0; at < endpoint_name.size();) {
    const auto c = static_cast<unsigned char>(endpoint_name[at]);
    if (is_park_name_char(c)) {
      dir += static_cast<char>(c);
      ++at;
    } else {
      dir += '_';
      // A non-name byte starts a UTF-8 sequence; skipping its whole decoded length gives one '_'
      // per character, so "café" becomes "caf_".
      at += text::decode_utf8(endpoint_name, at).len;
    }
  }
  return dir;
}

}  // namespace ckiv::core
