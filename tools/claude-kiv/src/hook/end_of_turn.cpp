#include "hook/end_of_turn.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/send.h"
#include "core/state_paths.h"
#include "hook/checkpoint.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/outbox.h"
#include "hook/scan_cursor.h"
#include "tag_scan/plan.h"
#include "text/log_quote.h"
#include "transcript/source.h"

namespace ckiv::hook {

namespace {

void append_part(std::string& confirm, std::string_view part) {
  if (confirm.size() > std::string_view("[tag-send] ").size()) confirm += " \u00b7 ";
  confirm += part;
}

// Releases the endpoint's scan lock on every way out of the scan.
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

// The endpoint's cursor as this scan finds it.
struct Cursor {
  std::optional<std::uint64_t> offset;  // on this scan's transcript
  std::uint64_t since = 0;              // when the endpoint came to the transcript the cursor is on
  // Where the cursor stood in the transcript the endpoint leaves (after
  // /clear, a fork, a resume): replies written there after it are still to be sent.
  std::optional<std::pair<std::string, std::uint64_t>> left;
};

// A damaged cursor starts the scan afresh; it says so, and the scan's own
// cursor write replaces it, so it is said once.
void say_cursor_unusable(HookHost& host, const std::string& id, std::string_view what, const std::string& why) {
  diag(host, "tag-scan " + std::string(what) + " of " + text::log_quoted(id) + " " + why +
                 " — this scan starts afresh, sending only the newest reply");
}

Cursor read_cursor(HookHost& host, const std::string& id, std::string_view transcript_path) {
  Cursor cursor;
  const auto stored = read_scan_cursor(host, id);
  if (!stored) {
    say_cursor_unusable(host, id, stored.error().what, stored.error().why);
    return cursor;
  }
  if (!*stored) return cursor;
  const ScanCursor& found = **stored;
  cursor.since = found.since;
  // One endpoint moves to a new transcript on /clear, a fork or a resume: an
  // offset into the old file means nothing in the new one. A cursor stored
  // without its transcript predates the pairing and is trusted.
  if (found.transcript && *found.transcript != transcript_path) {
    cursor.left.emplace(*found.transcript, found.offset);
  } else {
    cursor.offset = found.offset;
  }
  return cursor;
}

// The cursor moves to `offset` of the transcript; when the endpoint came to
// that transcript is kept while it stays there.
bool commit_cursor(HookHost& host, const std::string& id, const std::string& transcript, std::uint64_t offset) {
  const auto stored = read_scan_cursor(host, id);
  const bool stays = stored && *stored && (!(*stored)->transcript || *(*stored)->transcript == transcript);
  return write_scan_cursor(host, id, ScanCursor{transcript, offset, stays ? (*stored)->since : host.now()});
}

// What a scan tells its caller, gathered over the outbox it finished and its own.
struct ScanTally {
  SendTally sends;
  bool reports = false;
  bool first_run = false;

  void add(const Outbox& box, std::string_view outcomes) {
    const SendTally done = tally_of(box, outcomes);
    sends.delivered.insert(sends.delivered.end(), done.delivered.begin(), done.delivered.end());
    sends.queued.insert(sends.queued.end(), done.queued.begin(), done.queued.end());
    sends.no_perch.insert(sends.no_perch.end(), done.no_perch.begin(), done.no_perch.end());
    sends.self_target = sends.self_target || done.self_target;
    reports = reports || box.reports;
    first_run = first_run || box.first_run;
  }
  std::optional<TagSendReport> report() const {
    // Sends that all wait for the next scan have nothing to confirm yet.
    const bool none_done = sends.delivered.empty() && sends.queued.empty() && sends.no_perch.empty();
    if (!reports || (none_done && !sends.self_target)) return std::nullopt;
    return TagSendReport{tag_send_confirm(sends, first_run), sends.queued, !sends.no_perch.empty()};
  }
};

char send_letter(const OptText& reply) {
  switch (reply ? core::send_outcome(*reply) : core::SendOutcome::Failed) {
    case core::SendOutcome::Sent:
    case core::SendOutcome::Deferred: return OUTCOME_DELIVERED;
    case core::SendOutcome::Queued: return OUTCOME_QUEUED;
    case core::SendOutcome::Failed: break;
  }
  return OUTCOME_NOT_DELIVERED;
}

// Performs the steps not done yet, recording each once it is done. False when
// it stopped early; what is left stays in the outbox for the next scan.
// `unreadable` says why the stored progress could not be read, when it could not.
bool drive_outbox(HookHost& host, const Outbox& box, OutboxProgress& progress, const OptText& unreadable) {
  const std::string& id = box.endpoint_id;
  const std::string progress_rel = core::outbox_progress_rel(id);
  // A step whose record cannot be kept would be taken again by every scan.
  if (progress.outcomes.size() < box.steps.size() && !host.write_state(progress_rel, encode_progress(progress))) {
    diag(host, "tag-send outbox progress of " + text::log_quoted(id) +
                   " could not be written — nothing is sent until it can be; the outbox waits");
    return false;
  }
  if (unreadable) {
    diag(host, "tag-send outbox progress of " + text::log_quoted(id) + " cannot be read (" + *unreadable +
                   ") — its steps are taken again from the first");
  }
  for (std::size_t i = progress.outcomes.size(); i < box.steps.size(); ++i) {
    const OutboxStep& step = box.steps[i];
    char outcome = OUTCOME_NOT_DELIVERED;
    switch (step.kind) {
      case StepKind::Refuse:
        diag(host, "tag-send to " + text::log_quoted(step.target) +
                       " refused — a target beginning with \"-\" would reach kiv as an option; reported as not "
                       "delivered");
        progress.outcomes += OUTCOME_NOT_DELIVERED;
        continue;  // nothing left the hook: no record needed
      case StepKind::Commune:
        commune_shortcut_write(host, id, box.bodies[step.body]);
        if (has_wake_marker(box.bodies[step.body])) wake_arm(host, id, box.session_id, box.bodies[step.body]);
        outcome = OUTCOME_COMMUNE;
        break;
      case StepKind::Send: {
        const auto reply = run_core_send(host, {"send", "--from", id, step.target}, box.bodies[step.body]);
        if (!reply && ++progress.unanswered < MAX_UNANSWERED_TRIES) {
          host.write_state(progress_rel, encode_progress(progress));
          diag(host, "tag-send to " + text::log_quoted(step.target) +
                         " got no answer from kiv — kept in the outbox of " + text::log_quoted(id) +
                         " with what follows it; the next scan sends it again");
          return false;
        }
        outcome = send_letter(reply);
        break;
      }
    }
    progress.unanswered = 0;
    progress.outcomes += outcome;
    if (!host.write_state(progress_rel, encode_progress(progress))) {
      diag(host, "tag-send outbox progress of " + text::log_quoted(id) +
                     " could not be written — the rest waits for the next scan, which sends the last one again");
      return false;
    }
  }
  return true;
}

// Every step done: the cursor moves past the lines, then the outbox goes.
bool commit_outbox(HookHost& host, const Outbox& box) {
  const std::string& id = box.endpoint_id;
  if (!commit_cursor(host, id, box.transcript, box.cursor)) return false;
  if (!host.write_state(core::outbox_rel(id), "")) {
    diag(host,
         "tag-send outbox of " + text::log_quoted(id) + " could not be cleared — nothing is sent until it can be");
    return false;
  }
  host.write_state(core::outbox_progress_rel(id), "");
  return true;
}

// Drives the outbox to its end and commits it; false when it did not get there.
// A left outbox is reported only by the hook that moved it on: one that only
// waits for its cursor write is not confirmed again on every tool call.
bool finish_outbox(HookHost& host, const Outbox& box, OutboxProgress progress, ScanTally& tally,
                   const OptText& unreadable = std::nullopt) {
  const std::size_t done_before = progress.outcomes.size();
  const bool done = drive_outbox(host, box, progress, unreadable);
  if (done_before == 0 || progress.outcomes.size() != done_before) tally.add(box, progress.outcomes);
  return done && commit_outbox(host, box);
}

// An outbox a killed or stopped hook left behind goes out before anything new.
bool finish_left_outbox(HookHost& host, const std::string& id, ScanTally& tally) {
  const auto text = host.read_state_within(core::outbox_rel(id), OUTBOX_MAX_BYTES);
  if (text && !*text) return true;
  const auto box = text ? decode_outbox(**text) : std::nullopt;
  if (!box) {
    // Its cursor never moved: the next scan plans the same lines again.
    const std::string why = text ? "is not an outbox: " + text::log_quoted_prefix(**text, DAMAGED_STATE_LOG_BYTES)
                                 : "cannot be read (" + text.error() + ")";
    if (host.write_state(core::outbox_rel(id), "")) {
      diag(host, "tag-send outbox of " + text::log_quoted(id) + " " + why + " — dropped; its lines are scanned again");
      return true;
    }
    diag(host, "tag-send outbox of " + text::log_quoted(id) + " " + why +
                   " and cannot be cleared — nothing is sent until it can be");
    return false;
  }
  if (box->endpoint_id != id) {
    diag(host, "tag-send outbox at the path of " + text::log_quoted(id) + " belongs to " +
                   text::log_quoted(box->endpoint_id) + " — left for that endpoint; nothing is sent this time");
    return false;
  }
  const auto record = host.read_state_within(core::outbox_progress_rel(id), PROGRESS_MAX_BYTES);
  const OptText unreadable = record ? std::nullopt : OptText(record.error());
  return finish_outbox(host, *box, progress_of(*box, record.value_or(std::nullopt)), tally, unreadable);
}

// The newest complete line's last assistant text, read from the end: a first
// scan dispatches only that, so it costs the tail, not the whole history.
struct NewestText {
  std::uint64_t end = 0;       // the file's size when read
  bool complete_line = false;  // a line feed was seen
  std::optional<std::string> text;
};

// `copied`: the uuid of the last record a fork copied into this file, if any;
// a reply at or before it is one the endpoint already had.
std::optional<NewestText> read_newest_text(HookHost& host, const std::string& path, std::string_view copied) {
  NewestText newest;
  bool trailing = true;  // the walk starts with what follows the last line feed
  const auto size = host.read_lines_backward(path, [&](std::string_view line) {
    if (std::exchange(trailing, false)) return false;
    newest.complete_line = true;
    auto found = tag_scan::assistant_line_texts(line);
    if (!copied.empty() && found.uuid == copied) return true;
    if (found.texts.empty()) return false;
    newest.text = std::move(found.texts.back());
    return true;
  });
  if (!size) return std::nullopt;
  newest.end = *size;
  return newest;
}

// The uuid of the transcript's newest reply ("" for none): a fork of it
// opens with copies of its records up to that one, each under its own uuid.
std::string newest_reply_uuid(HookHost& host, const std::string& path) {
  std::string uuid;
  host.read_lines_backward(path, [&](std::string_view line) {
    auto found = tag_scan::assistant_line_texts(line);
    if (found.texts.empty()) return false;
    uuid = std::move(found.uuid);
    return true;
  });
  return uuid;
}

// What a scan dispatches and the cursor it leads to; absent when the
// transcript cannot be read.
struct Scanned {
  tag_scan::DispatchPlan plan;
  std::uint64_t next_cursor = 0;
  bool first_run = false;
  bool complete_line = false;
  bool copies_end = false;  // the last copied record was read
};

void append_plan(tag_scan::DispatchPlan& into, tag_scan::DispatchPlan more) {
  std::move(more.sends.begin(), more.sends.end(), std::back_inserter(into.sends));
  std::move(more.communes.begin(), more.communes.end(), std::back_inserter(into.communes));
}

std::optional<Scanned> scan_first(HookHost& host, const std::string& path, Settle settle, std::string_view copied) {
  auto newest = read_newest_text(host, path, copied);
  if (!newest) return std::nullopt;
  // On a first run the history's assistant texts end the settle too.
  for (std::uint64_t pass = 0; settle == Settle::Wait && pass < SETTLE_PASSES && !newest->text; ++pass) {
    host.sleep_ms(SETTLE_STEP_MS);
    auto again = read_newest_text(host, path, copied);
    if (!again) break;
    newest = std::move(again);
  }
  Scanned scanned{{}, newest->end, true, newest->complete_line};
  if (newest->text) scanned.plan = tag_scan::plan_dispatch({std::move(*newest->text)});
  return scanned;
}

// What a forward read of a transcript gathered.
struct Gathered {
  tag_scan::DispatchPlan plan;
  std::size_t texts = 0;        // assistant texts kept
  std::uint64_t lines_end = 0;  // just past the last complete line read: where reading goes on
  bool complete_line = false;
  bool copies_end = false;
};

// A transcript found shorter than where reading stands was rewritten: read
// again from its start, or taken to hold nothing.
enum class Rewritten { ReadAgain, Nothing };

// Reads on from `into.lines_end` to the end of the file, `piece` bytes at a
// time, so memory follows the piece and the longest line, never the file: a
// longer line is read whole up to MAX_LINE_BYTES and passed over beyond it.
// Texts up to the record `copied` are dropped. False when nothing could be read.
bool gather(HookHost& host, const std::string& path, Gathered& into, std::size_t piece, std::string_view copied,
            Rewritten rewritten) {
  piece = std::max<std::size_t>(piece, 1);
  std::uint64_t at = into.lines_end;
  std::size_t want = piece;
  bool passing_over = false;  // inside a line too long to hold
  for (bool first = true;; first = false) {
    auto read = host.read_from_within(path, at, want);
    if (!read) return !first;
    if (read->offset != at) {
      if (rewritten == Rewritten::Nothing) return true;
      into = Gathered{};
      passing_over = false;
    }
    at = read->offset;
    const std::uint64_t got = read->end - read->offset;
    if (read->lines_end == read->offset) {
      if (got < want) return true;  // a partial last line waits for the next scan
      if (!passing_over && want <= transcript::MAX_LINE_BYTES) {
        want = std::min(want * 2, transcript::MAX_LINE_BYTES + 1);
      } else {
        passing_over = true;
        at = read->end;
        want = piece;
      }
      continue;
    }
    std::string_view lines = tag_scan::complete_line_prefix(read->text).first;
    if (std::exchange(passing_over, false)) lines.remove_prefix(lines.find('\n') + 1);
    auto after = tag_scan::assistant_texts_after(lines, copied);
    if (after.copies_end) {
      into.plan = {};
      into.texts = 0;
      into.copies_end = true;
    }
    into.texts += after.texts.size();
    append_plan(into.plan, tag_scan::plan_dispatch(after.texts));
    into.lines_end = read->lines_end;
    into.complete_line = true;
    at = into.lines_end;
    if (got < want) return true;
    want = piece;
  }
}

std::optional<Scanned> scan_from(HookHost& host, const std::string& path, std::uint64_t read_offset, Settle settle,
                                 std::size_t piece, std::string_view copied) {
  // A transcript now shorter than the cursor was rewritten: read from 0, its
  // every complete line is new.
  Gathered gathered;
  gathered.lines_end = read_offset;
  if (!gather(host, path, gathered, piece, copied, Rewritten::ReadAgain)) return std::nullopt;
  // Claude Code may write the turn's last reply after the Stop hook started.
  for (std::uint64_t pass = 0; settle == Settle::Wait && pass < SETTLE_PASSES && gathered.texts == 0; ++pass) {
    host.sleep_ms(SETTLE_STEP_MS);
    if (!gather(host, path, gathered, piece, copied, Rewritten::ReadAgain)) break;
  }
  // In bytes of the file: the text is decoded and may differ in length.
  return Scanned{std::move(gathered.plan), gathered.lines_end, false, gathered.complete_line, gathered.copies_end};
}

// The replies written to the transcript the endpoint left after its cursor
// there (a Stop that never sent them: the hook killed, the session closed),
// however long that tail grew. Nothing when that file is gone or was
// rewritten below the cursor.
tag_scan::DispatchPlan left_behind(HookHost& host, const std::pair<std::string, std::uint64_t>& left,
                                   std::size_t piece) {
  Gathered gathered;
  gathered.lines_end = left.second;
  gather(host, left.first, gathered, piece, {}, Rewritten::Nothing);
  return std::move(gathered.plan);
}

// After a move: every reply the new transcript gained since the endpoint
// moved to it, after those it left behind in the old one. Where the session
// started is not known (a mark missing, or older than the endpoint's last
// move), or a fork holds copies that cannot be told from its own records (of
// another transcript, or of one that grew since): only the newest reply, as
// on a first run.
std::optional<Scanned> scan_after_move(HookHost& host, const Cursor& cursor, const std::string& session_id,
                                       const std::string& path, Settle settle, std::size_t piece) {
  const std::string copied = newest_reply_uuid(host, cursor.left->first);
  const auto start = transcript_start(host, session_id, path, cursor.since);
  std::optional<Scanned> scanned;
  if (start) scanned = scan_from(host, path, start->offset, settle, piece, copied);
  if (!start || (scanned && start->fork && !copied.empty() && !scanned->copies_end)) {
    scanned = scan_first(host, path, settle, copied);
  }
  if (!scanned) return std::nullopt;
  auto plan = left_behind(host, *cursor.left, piece);
  append_plan(plan, std::move(scanned->plan));
  scanned->plan = std::move(plan);
  return scanned;
}

}  // namespace

std::string join_targets(const std::vector<std::string>& targets) {
  std::string out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i != 0) out += ", ";
    out += targets[i];
  }
  return out;
}

std::string tag_send_confirm(const SendTally& tally, bool first_run) {
  std::string confirm = "[tag-send] ";
  if (!tally.delivered.empty()) append_part(confirm, "delivered \u2192 " + join_targets(tally.delivered));
  if (!tally.queued.empty()) {
    append_part(confirm, "QUEUED (spooled, target not listening) \u2192 " + join_targets(tally.queued));
  }
  if (!tally.no_perch.empty()) append_part(confirm, "NO PERCH (not delivered) \u2192 " + join_targets(tally.no_perch));
  if (tally.self_target) append_part(confirm, "self-target dropped");
  if (first_run) append_part(confirm, "tag-scan initialized for this endpoint (this turn only)");
  return confirm;
}

bool is_unsafe_target(std::string_view target) { return target.starts_with('-'); }

std::optional<TagSendReport> tag_send_scan(HookHost& host, std::string_view endpoint_id, std::string_view session_id,
                                           std::string_view transcript_path, Settle settle, std::size_t piece_bytes) {
  if (endpoint_id.empty() || transcript_path.empty()) return std::nullopt;
  const std::string id(endpoint_id);
  const std::string path(transcript_path);

  // Two scans of one endpoint at once (the hooks of parallel tool calls)
  // would read the same new lines and send each section twice.
  const ScanLock lock(host, id);
  if (!lock.held()) {
    diag(host, "tag-scan for " + text::log_quoted(id) + " stood down — " + lock.why_not() +
                   "; it or the next scan sends these lines");
    return std::nullopt;
  }

  ScanTally tally;
  // The cursor is behind an unfinished outbox: scanning on would plan its lines again.
  if (!finish_left_outbox(host, id, tally)) return tally.report();

  const Cursor cursor = read_cursor(host, id, path);
  const auto scanned = cursor.left ? scan_after_move(host, cursor, std::string(session_id), path, settle, piece_bytes)
                       : cursor.offset ? scan_from(host, path, *cursor.offset, settle, piece_bytes, {})
                                       : scan_first(host, path, settle, {});
  if (!scanned) return tally.report();

  Outbox box = plan_outbox(id, scanned->plan);
  box.session_id = session_id;
  box.transcript = path;
  box.cursor = scanned->next_cursor;
  box.first_run = scanned->first_run;
  if (box.steps.empty()) {
    // No complete new line: only a first run or a move moves the cursor (past what it skipped).
    if (scanned->complete_line || scanned->first_run || cursor.left) commit_cursor(host, id, path, box.cursor);
    tally.add(box, {});
    return tally.report();
  }

  // Recorded before the first send: a hook killed from here on leaves the
  // rest to the next scan, and the cursor moves only when all is done.
  box.nonce = std::to_string(host.now()) + "-" + std::to_string(host.pid());
  if (!host.write_state(core::outbox_rel(id), encode_outbox(box))) {
    diag(host, "tag-send outbox of " + text::log_quoted(id) +
                   " could not be written — nothing is sent this time; these lines are scanned again by the next scan");
    return tally.report();
  }
  finish_outbox(host, box, OutboxProgress{box.nonce, 0, {}}, tally);
  return tally.report();
}

bool commune_shortcut_write(HookHost& host, std::string_view endpoint_id, std::string_view body) {
  const std::string id(endpoint_id);
  // The id names a file inside .claude/ and nothing else.
  const auto name = commune_file_name(id);
  if (!name) {
    diag(host,
         "commune write for " + text::log_quoted(id) + " refused — the id would lead the commune file out of .claude/");
    return false;
  }
  const auto cwd = host.working_dir();
  if (!cwd) return false;
  return host.write_file(*cwd + "/.claude/" + *name, std::string(body));
}

}  // namespace ckiv::hook
