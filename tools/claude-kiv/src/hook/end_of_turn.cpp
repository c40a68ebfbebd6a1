#include "hook/end_of_turn.h"

#include <charconv>
#include <utility>

#include "core/send.h"
#include "core/state_paths.h"
#include "hook/checkpoint.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/outbox.h"
#include "tag_scan/plan.h"
#include "text/log_quote.h"
#include "text/unicode.h"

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

// The endpoint's cursor, valid only on the transcript it was taken on.
struct Cursor {
  std::optional<std::uint64_t> offset;
  std::optional<std::string> source;  // the transcript path stored beside it
  // Where the cursor stood in the transcript the endpoint left (after /clear,
  // a fork): replies written there after it are still to be sent.
  std::optional<std::pair<std::string, std::uint64_t>> previous;
};

// A damaged cursor starts the scan afresh; it says so, and the scan's own
// cursor write replaces it, so it is said once.
void say_cursor_unusable(HookHost& host, const std::string& id, std::string_view what, const std::string& why) {
  diag(host, "tag-scan " + std::string(what) + " of " + text::log_quoted(id) + " " + why +
                 " — this scan starts afresh, sending only the newest reply");
}

Cursor read_cursor(HookHost& host, const std::string& id, std::string_view transcript_path) {
  Cursor cursor;
  const auto pos = host.read_state_within(core::digest_cursor_rel(id), CURSOR_MAX_BYTES);
  if (!pos) {
    say_cursor_unusable(host, id, "cursor", "cannot be read (" + pos.error() + ")");
  } else if (*pos) {
    cursor.offset = parse_cursor(**pos);
    if (!cursor.offset) {
      say_cursor_unusable(host, id, "cursor",
                          "is not a byte offset: " + text::log_quoted_prefix(**pos, DAMAGED_STATE_LOG_BYTES));
    }
  }
  auto source = host.read_state_within(core::digest_source_rel(id), SOURCE_MAX_BYTES);
  if (!source) {
    // An offset without its transcript could point anywhere.
    if (cursor.offset) say_cursor_unusable(host, id, "transcript", "cannot be read (" + source.error() + ")");
    cursor.offset.reset();
    return cursor;
  }
  cursor.source = std::move(*source);
  // One endpoint moves to a new transcript on /clear, a fork or a resume: an
  // offset into the old file means nothing in the new one. A cursor stored
  // without its transcript predates the pairing and is trusted.
  if (cursor.source && *cursor.source != transcript_path) {
    if (cursor.offset) cursor.previous.emplace(*cursor.source, *cursor.offset);
    cursor.offset.reset();
  }
  return cursor;
}

bool write_cursor(HookHost& host, const std::string& id, const std::optional<std::string>& stored_source,
                  std::string_view transcript_path, std::uint64_t value) {
  if (!host.write_state(core::digest_cursor_rel(id), std::to_string(value))) {
    diag(host,
         "tag-scan cursor for " + text::log_quoted(id) + " could not be written — nothing is sent until it can be");
    return false;
  }
  if (stored_source != transcript_path &&
      !host.write_state(core::digest_source_rel(id), std::string(transcript_path))) {
    diag(host,
         "tag-scan transcript for " + text::log_quoted(id) + " could not be written — nothing is sent until it can be");
    return false;
  }
  return true;
}

bool has_assistant_text(std::string_view text) {
  return !tag_scan::assistant_texts_from_jsonl(tag_scan::complete_line_prefix(text).first).empty();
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
  const auto stored_source = host.read_state_within(core::digest_source_rel(id), SOURCE_MAX_BYTES);
  if (!write_cursor(host, id, stored_source.value_or(std::nullopt), box.transcript, box.cursor)) return false;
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

std::optional<NewestText> read_newest_text(HookHost& host, const std::string& path) {
  NewestText newest;
  bool trailing = true;  // the walk starts with what follows the last line feed
  const auto size = host.read_lines_backward(path, [&](std::string_view line) {
    if (std::exchange(trailing, false)) return false;
    newest.complete_line = true;
    auto texts = tag_scan::assistant_texts_from_jsonl(line);
    if (texts.empty()) return false;
    newest.text = std::move(texts.back());
    return true;
  });
  if (!size) return std::nullopt;
  newest.end = *size;
  return newest;
}

// The texts a first scan dispatches and the cursor it leads to; absent when
// the transcript cannot be read.
struct Scanned {
  std::vector<std::string> texts;
  std::uint64_t next_cursor = 0;
  bool first_run = false;
  bool complete_line = false;
};

std::optional<Scanned> scan_first(HookHost& host, const std::string& path, Settle settle) {
  auto newest = read_newest_text(host, path);
  if (!newest) return std::nullopt;
  // On a first run the history's assistant texts end the settle too.
  for (std::uint64_t pass = 0; settle == Settle::Wait && pass < SETTLE_PASSES && !newest->text; ++pass) {
    host.sleep_ms(SETTLE_STEP_MS);
    auto again = read_newest_text(host, path);
    if (!again) break;
    newest = std::move(again);
  }
  Scanned scanned{{}, newest->end, true, newest->complete_line};
  if (newest->text) scanned.texts.push_back(std::move(*newest->text));
  return scanned;
}

std::optional<Scanned> scan_from(HookHost& host, const std::string& path, std::uint64_t read_offset, Settle settle) {
  auto read = host.read_from(path, read_offset);
  if (!read) return std::nullopt;
  if (settle == Settle::Wait) {
    // Claude Code may write the turn's last reply after the Stop hook started.
    for (std::uint64_t pass = 0; pass < SETTLE_PASSES && !has_assistant_text(read->text); ++pass) {
      host.sleep_ms(SETTLE_STEP_MS);
      auto again = host.read_from(path, read_offset);
      if (!again) break;
      read = std::move(again);
    }
  }
  // A transcript now shorter than the cursor was rewritten: read from 0, its
  // every complete line is new.
  const auto [prefix, complete] = tag_scan::complete_line_prefix(read->text);
  // In bytes of the file: the text is decoded and may differ in length.
  Scanned scanned{tag_scan::assistant_texts_from_jsonl(prefix), read->lines_end, false, complete != 0};
  return scanned;
}

// The replies written to the transcript the endpoint left after its cursor
// there (a Stop that never sent them: the hook killed, the session closed).
// Nothing when that file is gone or was rewritten below the cursor.
std::vector<std::string> left_behind_texts(HookHost& host, const std::pair<std::string, std::uint64_t>& previous) {
  const auto& [path, offset] = previous;
  const auto read = host.read_from(path, offset);
  if (!read || read->offset != offset) return {};
  return tag_scan::assistant_texts_from_jsonl(tag_scan::complete_line_prefix(read->text).first);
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

std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_unsafe_target(std::string_view target) { return target.starts_with('-'); }

std::optional<TagSendReport> tag_send_scan(HookHost& host, std::string_view endpoint_id, std::string_view session_id,
                                           std::string_view transcript_path, Settle settle) {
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
  auto scanned = cursor.offset ? scan_from(host, path, *cursor.offset, settle) : scan_first(host, path, settle);
  if (!scanned) return tally.report();
  if (cursor.previous) {
    auto texts = left_behind_texts(host, *cursor.previous);
    // A new transcript may open with a copy of the old one's records (a fork):
    // its newest reply is then one the old transcript already had, sent there
    // or among those left behind.
    const auto old_newest = scanned->texts.empty() ? std::nullopt : read_newest_text(host, cursor.previous->first);
    for (auto& text : scanned->texts) {
      if (!old_newest || old_newest->text != text) texts.push_back(std::move(text));
    }
    scanned->texts = std::move(texts);
  }

  Outbox box = plan_outbox(id, tag_scan::plan_dispatch(scanned->texts));
  box.session_id = session_id;
  box.transcript = path;
  box.cursor = scanned->next_cursor;
  box.first_run = scanned->first_run;
  if (box.steps.empty()) {
    // No complete new line: only a first run moves the cursor (past what it skipped).
    if (scanned->complete_line || scanned->first_run) write_cursor(host, id, cursor.source, path, box.cursor);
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
