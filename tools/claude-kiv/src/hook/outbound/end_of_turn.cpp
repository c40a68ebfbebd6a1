#include "hook/outbound/end_of_turn.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "core/send.h"
#include "core/state_paths.h"
#include "hook/checkpoint.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/outbound/outbox.h"
#include "hook/outbound/scan_cursor.h"
#include "hook/outbound/trail.h"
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

// The cursor moves to `offset` of the transcript, standing after move `trail`.
bool commit_cursor(HookHost& host, const std::string& id, const std::string& transcript, std::uint64_t offset,
                   std::uint64_t trail) {
  return write_scan_cursor(host, id, ScanCursor{transcript, offset, trail});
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
  if (!commit_cursor(host, id, box.transcript, box.cursor, box.trail)) return false;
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

// Reply uuids that mark a fork's copies: a reply at or before one of them in
// a fork's file is a copy of a record the endpoint had where it was before.
using CopyMarks = std::vector<std::string>;

bool is_copy_mark(const CopyMarks& marks, std::string_view uuid) {
  return !uuid.empty() && std::find(marks.begin(), marks.end(), uuid) != marks.end();
}

// The newest complete line's last assistant text, read from the end: a first
// scan dispatches only that, so it costs the tail, not the whole history.
struct NewestText {
  std::uint64_t end = 0;       // the file's size when read
  bool complete_line = false;  // a line feed was seen
  std::optional<std::string> text;
};

std::optional<NewestText> read_newest_text(HookHost& host, const std::string& path, const CopyMarks& copied) {
  NewestText newest;
  bool trailing = true;  // the walk starts with what follows the last line feed
  const auto size = host.read_lines_backward(path, [&](std::string_view line) {
    if (std::exchange(trailing, false)) return false;
    newest.complete_line = true;
    auto found = tag_scan::assistant_line_texts(line);
    if (is_copy_mark(copied, found.uuid)) return true;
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

// A transcript found shorter than where reading stands was rewritten: read
// again from its start, or taken to hold nothing.
enum class Rewritten { ReadAgain, Nothing };

enum class ReadEnd { Unreadable, Done, Stopped };

// Runs of complete lines and the offset each starts at; `rewound` when the
// file was rewritten and reading began again at its start. False stops the read.
using LinesVisitor = std::function<bool(std::string_view lines, std::uint64_t at, bool rewound)>;

// Reads on from `lines_end` to `until` (or the end of the file), `piece`
// bytes at a time, so memory follows the piece and the longest line, never
// the file: a longer line is read whole up to MAX_LINE_BYTES and passed over
// beyond it. `lines_end` ends just past the last complete line read.
ReadEnd read_lines(HookHost& host, const std::string& path, std::uint64_t& lines_end,
                   std::optional<std::uint64_t> until, std::size_t piece, Rewritten rewritten,
                   const LinesVisitor& visit) {
  piece = std::max<std::size_t>(piece, 1);
  std::uint64_t at = lines_end;
  std::size_t want = piece;
  bool passing_over = false;  // inside a line too long to hold
  for (bool first = true;; first = false) {
    if (until && at >= *until) return ReadEnd::Done;
    const std::size_t ask = until ? static_cast<std::size_t>(std::min<std::uint64_t>(want, *until - at)) : want;
    auto read = host.read_from_within(path, at, ask);
    if (!read) return first ? ReadEnd::Unreadable : ReadEnd::Done;
    bool rewound = false;
    if (read->offset != at) {
      if (rewritten == Rewritten::Nothing) return ReadEnd::Done;
      rewound = true;
      passing_over = false;
      lines_end = read->offset;
    }
    at = read->offset;
    const std::uint64_t got = read->end - read->offset;
    const bool at_end = got < ask || (until && at + got >= *until);
    if (read->lines_end == read->offset) {
      if (at_end) return ReadEnd::Done;  // a partial last line waits for the next scan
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
    std::uint64_t start = at;
    if (std::exchange(passing_over, false)) {
      const auto skip = lines.find('\n') + 1;
      lines.remove_prefix(skip);
      start += skip;
    }
    if (!visit(lines, start, rewound)) return ReadEnd::Stopped;
    lines_end = read->lines_end;
    at = lines_end;
    if (at_end) return ReadEnd::Done;
    want = piece;
  }
}

// One stretch of a transcript the endpoint was on, in the order it walked them.
struct Leg {
  enum class Start {
    Cursor,   // where the cursor stands
    Arrival,  // where the endpoint's own records begin
    Fork,     // after the copies a fork opens with
    Unknown,  // how the endpoint came here is not on its trail: only the newest reply
  };
  std::string transcript;
  std::uint64_t from = 0;
  std::optional<std::uint64_t> until;  // where the endpoint left it
  std::uint64_t trail = 0;             // the cursor's move while on it
  Start start = Start::Cursor;
};

// Plans what each leg gained into outboxes of about OUTBOX_BATCH_BYTES, each
// sent and committed before the next is planned: memory follows a batch, and
// a hook killed at any point sends again at most the send in flight.
class Walk {
 public:
  Walk(HookHost& host, std::string id, std::string session_id, Settle settle, std::size_t piece, ScanTally& tally)
      : host_(host),
        id_(std::move(id)),
        session_id_(std::move(session_id)),
        settle_(settle),
        piece_(piece),
        tally_(tally) {}

  // Where the cursor stands as stored: the scan writes it again only when it moved.
  void stands_at(std::optional<ScanCursor> cursor) { stored_ = std::move(cursor); }

  // False when the walk stopped: what is left waits for the next scan.
  bool leg(Leg leg, bool last, const CopyMarks& copied) {
    const Rewritten rewritten = last ? Rewritten::ReadAgain : Rewritten::Nothing;
    if (leg.start == Leg::Start::Unknown) return newest_only(leg, copied);
    if (leg.start == Leg::Start::Fork) {
      auto copies_end = end_of_copies(leg, copied);
      if (!copies_end) return true;  // unreadable: nothing of it is sent
      if (!*copies_end) return fork_newest_only(leg, last);
      leg.from = **copies_end;
    }
    std::uint64_t lines_end = leg.from;
    std::size_t texts = 0;
    const auto visit = [&](std::string_view lines, std::uint64_t at, bool rewound) {
      if (rewound) {
        batch_ = {};
        batch_bytes_ = 0;
      }
      auto found = tag_scan::assistant_texts_from_jsonl(lines);
      texts += found.size();
      auto plan = tag_scan::plan_dispatch(found);
      const std::size_t bytes = plan_bytes(plan);
      if (batch_bytes_ != 0 && batch_bytes_ + bytes > OUTBOX_BATCH_BYTES && !flush(leg, at, false)) return false;
      append(std::move(plan), bytes);
      return true;
    };
    ReadEnd end = read_lines(host_, leg.transcript, lines_end, leg.until, piece_, rewritten, visit);
    if (end == ReadEnd::Unreadable) return !last;
    // Claude Code may write the turn's last reply after the Stop hook started.
    for (std::uint64_t pass = 0;
         last && settle_ == Settle::Wait && end == ReadEnd::Done && texts == 0 && pass < SETTLE_PASSES; ++pass) {
      host_.sleep_ms(SETTLE_STEP_MS);
      end = read_lines(host_, leg.transcript, lines_end, leg.until, piece_, rewritten, visit);
      if (end == ReadEnd::Unreadable) end = ReadEnd::Done;
    }
    if (end == ReadEnd::Stopped || !flush(leg, lines_end, false)) return false;
    // The scan ends on the transcript it runs on: the cursor goes where reading stopped.
    return !last || commit(leg, lines_end);
  }

  // A first scan of the endpoint: only the newest reply, as the history before it may have gone already.
  void first_run(const std::string& transcript, std::uint64_t trail) {
    newest_only(Leg{transcript, 0, std::nullopt, trail, Leg::Start::Unknown}, {});
  }

 private:
  // The bytes a plan adds to an outbox: its bodies and a step per target.
  static std::size_t plan_bytes(const tag_scan::DispatchPlan& plan) {
    constexpr std::size_t STEP_BYTES = 48;
    std::size_t bytes = 0;
    for (const auto& section : plan.sends) bytes += section.body.size() + STEP_BYTES * section.targets.size();
    for (const auto& commune : plan.communes) bytes += commune.size() + STEP_BYTES;
    return bytes;
  }

  void append(tag_scan::DispatchPlan plan, std::size_t bytes) {
    std::move(plan.sends.begin(), plan.sends.end(), std::back_inserter(batch_.sends));
    std::move(plan.communes.begin(), plan.communes.end(), std::back_inserter(batch_.communes));
    batch_bytes_ += bytes;
  }

  // Sends the batch planned so far, whose lines end at `cursor` of the leg,
  // and moves the cursor there. False when it did not get that far.
  bool flush(const Leg& leg, std::uint64_t cursor, bool first_run) {
    Outbox box = plan_outbox(id_, batch_);
    batch_ = {};
    batch_bytes_ = 0;
    box.session_id = session_id_;
    box.transcript = leg.transcript;
    box.cursor = cursor;
    box.trail = leg.trail;
    box.first_run = first_run;
    if (box.steps.empty()) {
      tally_.add(box, {});
      return true;
    }
    // Recorded before the first send: a hook killed from here on leaves the
    // rest to the next scan, and the cursor moves only when all is done.
    box.nonce = std::to_string(host_.now()) + "-" + std::to_string(host_.pid());
    const std::string text = encode_outbox(box);
    if (text.size() > OUTBOX_MAX_BYTES) {
      diag(host_, "tag-send outbox of " + text::log_quoted(id_) + " would hold " + std::to_string(text.size()) +
                      " bytes, over the " + std::to_string(OUTBOX_MAX_BYTES) +
                      " it can read back — these lines' sends are dropped unsent");
      return commit(leg, cursor);
    }
    if (!host_.write_state(core::outbox_rel(id_), text)) {
      diag(host_, "tag-send outbox of " + text::log_quoted(id_) +
                      " could not be written — nothing is sent this time; these lines are scanned again by the next "
                      "scan");
      return false;
    }
    if (!finish_outbox(host_, box, OutboxProgress{box.nonce, 0, {}}, tally_)) return false;
    stored_ = ScanCursor{box.transcript, box.cursor, box.trail};
    return true;
  }

  bool commit(const Leg& leg, std::uint64_t offset) {
    const ScanCursor cursor{leg.transcript, offset, leg.trail};
    if (stored_ == cursor) return true;
    if (!write_scan_cursor(host_, id_, cursor)) return false;
    stored_ = cursor;
    return true;
  }

  // Only the newest reply of the transcript (none of a fork's copies), the
  // cursor at its end, as on a first run.
  bool newest_only(const Leg& leg, const CopyMarks& copied) {
    auto newest = read_newest_text(host_, leg.transcript, copied);
    if (!newest) return true;
    // On a first run the history's assistant texts end the settle too.
    for (std::uint64_t pass = 0; settle_ == Settle::Wait && pass < SETTLE_PASSES && !newest->text; ++pass) {
      host_.sleep_ms(SETTLE_STEP_MS);
      auto again = read_newest_text(host_, leg.transcript, copied);
      if (!again) break;
      newest = std::move(again);
    }
    if (newest->text) append(tag_scan::plan_dispatch({std::move(*newest->text)}), 0);
    if (!flush(leg, newest->end, true)) return false;
    return commit(leg, newest->end);
  }

  // Where a fork's copies end: absent when the file cannot be read, none
  // when no copy can be told from the fork's own records.
  std::optional<std::optional<std::uint64_t>> end_of_copies(const Leg& leg, const CopyMarks& copied) {
    std::optional<std::uint64_t> copies_end;
    std::uint64_t lines_end = 0;
    const auto visit = [&](std::string_view lines, std::uint64_t at, bool /*rewound*/) {
      for_each_line_at(lines, at, [&](std::string_view line, std::uint64_t line_end) {
        if (is_copy_mark(copied, tag_scan::assistant_line_texts(line).uuid)) copies_end = line_end;
      });
      return true;
    };
    if (read_lines(host_, leg.transcript, lines_end, leg.until, piece_, Rewritten::Nothing, visit) ==
        ReadEnd::Unreadable) {
      return std::nullopt;
    }
    // A fork read before it wrote a line would start the endpoint past nothing.
    if (lines_end == 0) return std::nullopt;
    return copies_end;
  }

  // A fork whose copies cannot be told apart (of a transcript the endpoint
  // never was on, or one that grew since): only its newest reply.
  bool fork_newest_only(const Leg& leg, bool last) {
    std::optional<std::string> newest;
    std::uint64_t lines_end = 0;
    const auto visit = [&](std::string_view lines, std::uint64_t /*at*/, bool /*rewound*/) {
      auto texts = tag_scan::assistant_texts_from_jsonl(lines);
      if (!texts.empty()) newest = std::move(texts.back());
      return true;
    };
    read_lines(host_, leg.transcript, lines_end, leg.until, piece_, Rewritten::Nothing, visit);
    for (std::uint64_t pass = 0; last && settle_ == Settle::Wait && !newest && pass < SETTLE_PASSES; ++pass) {
      host_.sleep_ms(SETTLE_STEP_MS);
      read_lines(host_, leg.transcript, lines_end, leg.until, piece_, Rewritten::Nothing, visit);
    }
    if (newest) append(tag_scan::plan_dispatch({std::move(*newest)}), 0);
    if (!flush(leg, lines_end, true)) return false;
    return !last || commit(leg, lines_end);
  }

  template <typename Visit>
  static void for_each_line_at(std::string_view lines, std::uint64_t at, Visit visit) {
    while (!lines.empty()) {
      const auto feed = lines.find('\n');
      const std::size_t length = feed == std::string_view::npos ? lines.size() : feed + 1;
      at += length;
      visit(lines.substr(0, feed), at);
      lines.remove_prefix(length);
    }
  }

  HookHost& host_;
  std::string id_;
  std::string session_id_;
  Settle settle_;
  std::size_t piece_;
  ScanTally& tally_;
  std::optional<ScanCursor> stored_;
  tag_scan::DispatchPlan batch_;
  std::size_t batch_bytes_ = 0;
};

// The legs from where the cursor stands, along the moves it has not
// followed, to the transcript the scan runs on.
std::vector<Leg> legs_to(const ScanCursor& cursor, const Trail& trail, const std::string& path) {
  std::vector<Leg> legs{
      {cursor.transcript.value_or(path), cursor.offset, std::nullopt, cursor.trail, Leg::Start::Cursor}};
  for (const auto& move : trail.moves) {
    if (move.seq <= cursor.trail) continue;
    if (move.left && move.left->transcript == legs.back().transcript) legs.back().until = move.left->offset;
    legs.push_back(
        {move.transcript, move.offset, std::nullopt, move.seq, move.fork ? Leg::Start::Fork : Leg::Start::Arrival});
  }
  // The scan runs on a session of the endpoint's: the walk ends on its
  // transcript, and moves past it wait for that transcript's own scan.
  for (std::size_t i = legs.size(); i-- > 0;) {
    if (legs[i].transcript != path) continue;
    legs.resize(i + 1);
    legs.back().until.reset();
    return legs;
  }
  legs.push_back({path, 0, std::nullopt, legs.back().trail, Leg::Start::Unknown});
  return legs;
}

// The newest reply of each transcript the endpoint was on before `seq`
// (every one for 0), but `path`.
CopyMarks copy_marks(HookHost& host, const ScanCursor& cursor, const Trail& trail, std::uint64_t seq,
                     const std::string& path) {
  std::vector<std::string> transcripts;
  const auto add = [&](const std::string& transcript) {
    if (transcript.empty() || transcript == path) return;
    if (std::find(transcripts.begin(), transcripts.end(), transcript) == transcripts.end()) {
      transcripts.push_back(transcript);
    }
  };
  if (cursor.transcript) add(*cursor.transcript);
  for (const auto& move : trail.moves) {
    if (seq != 0 && move.seq >= seq) break;
    add(move.transcript);
    if (move.left) add(move.left->transcript);
  }
  CopyMarks marks;
  for (const auto& transcript : transcripts) {
    auto uuid = newest_reply_uuid(host, transcript);
    if (!uuid.empty()) marks.push_back(std::move(uuid));
  }
  return marks;
}

// A damaged trail is said once: the scan clears it.
Trail trail_of(HookHost& host, const std::string& id) {
  auto trail = read_trail(host, id);
  if (trail) return std::move(*trail);
  diag(host, "tag-scan trail of " + text::log_quoted(id) + " " + trail.error() +
                 " — dropped; a move it held is followed as an unknown one, sending only the newest reply there");
  host.write_state(core::digest_trail_rel(id), "");
  return {};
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

  Walk walk(host, id, std::string(session_id), settle, piece_bytes, tally);
  const Trail trail = trail_of(host, id);
  const auto stored = read_scan_cursor(host, id);
  if (!stored) {
    // A damaged cursor starts the scan afresh; its own cursor write replaces it, so it is said once.
    diag(host, "tag-scan " + stored.error().what + " of " + text::log_quoted(id) + " " + stored.error().why +
                   " — this scan starts afresh, sending only the newest reply");
  }
  if (!stored || !*stored) {
    // Every move so far is history: the cursor stands after the last one to this transcript.
    std::uint64_t followed = trail.moves.empty() ? 0 : trail.moves.back().seq;
    for (const auto& move : trail.moves) {
      if (move.transcript == path) followed = move.seq;
    }
    walk.first_run(path, followed);
    return tally.report();
  }

  const ScanCursor& cursor = **stored;
  walk.stands_at(cursor);
  const auto legs = legs_to(cursor, trail, path);
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const Leg& leg = legs[i];
    const bool copies = leg.start == Leg::Start::Fork || leg.start == Leg::Start::Unknown;
    const std::uint64_t before = leg.start == Leg::Start::Fork ? leg.trail : 0;
    const CopyMarks copied = copies ? copy_marks(host, cursor, trail, before, leg.transcript) : CopyMarks{};
    if (!walk.leg(leg, i + 1 == legs.size(), copied)) break;
  }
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
