#pragma once
// Every path under the adapter's state root, <home>/.kiv-claude/. State-file
// paths are relative to the root; ids are sanitised before they become file
// names.

#include <string>
#include <string_view>

namespace ckiv::core {

inline constexpr std::string_view STATE_ROOT_NAME = ".kiv-claude";

// <home>/.kiv-claude
std::string state_root(std::string_view home);
// <home>/.kiv-claude/msgpark/<endpoint>: one file per parked message.
std::string msg_park_dir(std::string_view home, std::string_view endpoint_name);

// Letters, digits, '-', '_' and '.' of the id; every other byte dropped.
std::string sanitize_state_id(std::string_view id);
// state/session/<id>.sid: the session-id carrier.
std::string sid_state_rel(std::string_view endpoint_id);
// state/worker/<agent id>.wid
std::string worker_state_rel(std::string_view agent_id);
// state/wake/<id>.park
std::string wake_park_rel(std::string_view endpoint_id);
// state/digest/<id>.pos: the end-of-turn scan's cursor.
std::string digest_cursor_rel(std::string_view endpoint_id);
// state/late-heal.sid: the session healed last by late activation (one for the whole root).
std::string late_heal_rel();
// state/registered/<session id>.sid: SessionStart ran for that session under
// this adapter. Its content is the session id itself, so ids that sanitise
// alike never stand in for each other.
std::string registration_mark_rel(std::string_view session_id);
// state/digest/<id>.src: the transcript path the cursor's offset was taken on,
// kept apart by an older version (the cursor now holds it).
std::string digest_source_rel(std::string_view endpoint_id);
// state/digest/<id>.trail: the transcripts the endpoint moved to, and where.
std::string digest_trail_rel(std::string_view endpoint_id);
// state/digest/<id>.lock: held while one scan of the endpoint runs.
std::string digest_lock_rel(std::string_view endpoint_id);
// state/stays/<name>-<hash>.stays: which endpoint came to the transcript at
// which offset, and where each left it; shared by every endpoint. The name is
// the transcript's file name sanitised and cut short, the hash that of its
// whole path, so two folders' transcripts of one name stay apart.
std::string transcript_stays_rel(std::string_view transcript_path);
// state/stays/<name>-<hash>.lock: held while one hook updates those stays.
std::string transcript_stays_lock_rel(std::string_view transcript_path);
// state/watch/<id>.latch: the session whose stuck window the watcher healed.
std::string watch_latch_rel(std::string_view endpoint_id);
// state/watch/<id>.lock: held by the one watcher of the endpoint.
std::string watch_lock_rel(std::string_view endpoint_id);
// state/outbox/<id>.out: the sends one scan planned and the cursor they lead to.
std::string outbox_rel(std::string_view endpoint_id);
// state/outbox/<id>.done: how far that outbox got.
std::string outbox_progress_rel(std::string_view endpoint_id);
// state/gate/<id>.gate: what the endpoint's terminal shows (the typing gate).
std::string gate_rel(std::string_view endpoint_id);
// state/gate/<id>.lock: held while a hook updates that gate.
std::string gate_lock_rel(std::string_view endpoint_id);

}  // namespace ckiv::core
