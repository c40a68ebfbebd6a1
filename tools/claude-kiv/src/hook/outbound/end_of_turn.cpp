#include "hook/outbound/end_of_turn.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_set>
#include <utility>

#include "core/send.h"
#include "core/state_paths.h"
#include "hook/checkpoint.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "hook/outbound/outbox.h"
#include "hook/outbound/scan_cursor.h"
#include "hook/outbound/stays.h"
#include "hook/outbound/trail.h"
#include "tag_scan/plan.h"
#include "text/log_quote.h"
#include "transcript/records.h"
#include "transcript/source.h"

namespace ckiv::hook {

namespace {

void append_part(std::string& confirm, std::string_view part) {
  if (confirm.size() > std::string_view("[tag-send] ").size()) confirm += " \u00b7 ";
  confirm += part;
}

// The mark of the transcript moves to `offset`; the other marks stay. A
// trail read from an older form is written first: the older cursor said
// which of its stays had been read.
bool commit_mark(HookHost& host, const std::string& id, EndpointState& state, const std::string& transcript,
                 std::uint64_t offset) {
  const auto old = state.cursor.marks.find(transcript);
  if (old != state.cursor.marks.end() && old->second == offset && state.has_cursor && !state.upgraded) return true;
  if (state.upgraded && !store_trail(host, id, state.trail)) return false;
  state.upgraded = false;
  ScanCursor next = state.cursor;
  next.marks[transcript] = offset;
  if (!write_scan_cursor(host, id, next)) return false;
  state.cursor = std::move(next);
  state.has_cursor = true;
  return true;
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

// Every step done: the mark moves past the lines, then the outbox goes.
bool commit_outbox(HookHost& host, const Outbox& box, EndpointState& state) {
  const std::string& id = box.endpoint_id;
  if (!commit_mark(host, id, state, box.transcript, box.cursor)) return false;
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
bool finish_outbox(HookHost& host, const Outbox& box, OutboxProgress progress, ScanTally& tally, EndpointState& state,
                   const OptText& unreadable = std::nullopt) {
  const std::size_t done_before = progress.outcomes.size();
  const bool done = drive_outbox(host, box, progress, unreadable);
  if (done_before == 0 || progress.outcomes.size() != done_before) tally.add(box, progress.outcomes);
  return done && commit_outbox(host, box, state);
}

// An outbox a killed or stopped hook left behind goes out before anything new.
bool finish_left_outbox(HookHost& host, const std::string& id, ScanTally& tally, EndpointState& state) {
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
  return finish_outbox(host, *box, progress_of(*box, record.value_or(std::nullopt)), tally, state, unreadable);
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

// Each line of a run with the offset it starts at.
template <typename Visit>
bool for_each_line_at(std::string_view lines, std::uint64_t at, Visit visit) {
  while (!lines.empty()) {
    const auto feed = lines.find('\n');
    const std::size_t length = feed == std::string_view::npos ? lines.size() : feed + 1;
    if (!visit(lines.substr(0, feed), at)) return false;
    at += length;
    lines.remove_prefix(length);
  }
  return true;
}

// The newest complete line's assistant texts, read from the end, and the
// file's size then: a first scan of a transcript nobody noted takes only that.
// A fork's copy ends the search: no reply of the fork's own is newer.
struct NewestText {
  std::uint64_t end = 0;
  std::vector<std::string> texts;
};

// `copied` tells a copy whose fork left no mark on it.
std::optional<NewestText> read_newest_text(HookHost& host, const std::string& path,
                                           const std::function<bool(const std::string&)>& copied) {
  NewestText newest;
  std::optional<std::size_t> partial;  // the walk starts with what follows the last line feed
  const auto size = host.read_lines_backward(path, [&](std::string_view line) {
    if (!partial) {
      partial = line.size();
      return false;
    }
    auto found = tag_scan::assistant_line_texts(line);
    if (found.fork_copy || (!found.texts.empty() && copied(found.uuid))) return true;
    if (found.texts.empty()) return false;
    newest.texts = std::move(found.texts);
    return true;
  });
  if (!size) return std::nullopt;
  // A line still being written is new: it is read once it is whole.
  newest.end = *size - std::min<std::uint64_t>(*size, partial.value_or(0));
  return newest;
}

// The record's uuid ("" without one), read without its texts.
std::string uuid_of(std::string_view line) {
  const auto record = transcript::parse_record(line);
  if (!record) return {};
  const auto head = transcript::read_head(*record);
  return head.uuid ? head.uuid->string().value_or("") : std::string();
}

// A transcript's head is read in small pieces (a longer first line is read
// whole): its first records are short. Past the bound a transcript is taken
// to have no first record worth comparing, whatever it holds.
constexpr std::size_t HEAD_PIECE_BYTES = std::size_t{4} << 10;
constexpr std::uint64_t HEAD_MAX_BYTES = std::uint64_t{1} << 20;

// The uuid of a transcript's first record that has one ("" for none).
std::string first_uuid(HookHost& host, const std::string& path) {
  constexpr std::size_t piece = HEAD_PIECE_BYTES;
  std::string uuid;
  std::uint64_t lines_end = 0;
  read_lines(host, path, lines_end, HEAD_MAX_BYTES, piece, Rewritten::Nothing, [&](std::string_view lines, auto, bool) {
    return for_each_line_at(lines, 0, [&](std::string_view line, auto) {
      uuid = uuid_of(line);
      return uuid.empty();
    });
  });
  return uuid;
}

// Whether a fork's first reply before `limit` is marked as a copy: its
// copies carry the mark, or none does.
bool first_reply_marked(HookHost& host, const std::string& path, std::uint64_t limit) {
  constexpr std::size_t piece = HEAD_PIECE_BYTES;
  std::optional<bool> marked;
  std::uint64_t lines_end = 0;
  read_lines(host, path, lines_end, limit, piece, Rewritten::Nothing, [&](std::string_view lines, auto, bool) {
    return for_each_line_at(lines, 0, [&](std::string_view line, auto) {
      const auto found = tag_scan::assistant_line_texts(line);
      if (found.fork_copy || !found.texts.empty()) marked = found.fork_copy;
      return !marked;
    });
  });
  return marked.value_or(false);
}

// The uuids of the records a fork copied, where its copies carry no mark:
// every record of the transcripts beside it that open with the record it
// opens with, but those started after it (a fork of the fork itself).
// Absent when no such transcript is found.
std::optional<std::unordered_set<std::string>> copied_uuids(HookHost& host, const Stay& fork, std::size_t piece) {
  const std::string first = first_uuid(host, fork.transcript);
  if (first.empty()) return std::nullopt;
  std::optional<std::unordered_set<std::string>> uuids;
  for (const auto& other : host.transcripts_beside(fork.transcript)) {
    if (first_uuid(host, other) != first) continue;
    const auto noted = read_transcript_stays(host, other);
    if (noted && !noted->stays.empty() && noted->stays.front().at > fork.at) continue;
    if (!uuids) uuids.emplace();
    std::uint64_t lines_end = 0;
    read_lines(host, other, lines_end, std::nullopt, piece, Rewritten::Nothing,
               [&](std::string_view lines, auto, bool) {
                 return for_each_line_at(lines, 0, [&](std::string_view line, auto) {
                   if (auto uuid = uuid_of(line); !uuid.empty()) uuids->insert(std::move(uuid));
                   return true;
                 });
               });
  }
  return uuids;
}

// Tells a fork's copies from its own records as the fork is read.
class CopyFilter {
 public:
  enum class Verdict { Copy, Own, Unknown };

  CopyFilter(HookHost& host, const Stay& fork, std::size_t piece) : host_(host), fork_(fork), piece_(piece) {}

  // An assistant line with texts, starting at `at`.
  Verdict judge(const tag_scan::LineTexts& found, std::uint64_t at) {
    if (found.fork_copy) {
      marked_ = true;
      return Verdict::Copy;
    }
    if (!marked_) marked_ = first_reply_marked(host_, fork_.transcript, at + 1);
    // Copies that carry the mark: an unmarked record is the fork's own.
    if (*marked_) return Verdict::Own;
    if (!uuids_) uuids_ = copied_uuids(host_, fork_, piece_);
    if (!*uuids_) return Verdict::Unknown;
    return (*uuids_)->contains(found.uuid) ? Verdict::Copy : Verdict::Own;
  }

 private:
  HookHost& host_;
  const Stay& fork_;
  std::size_t piece_;
  std::optional<bool> marked_;
  std::optional<std::optional<std::unordered_set<std::string>>> uuids_;
};

// Sends what the endpoint's stays gained since its marks, stay by stay,
// oldest first. Sends are planned into outboxes of about OUTBOX_BATCH_BYTES,
// each sent and committed before the next is planned: memory follows a
// batch, and a hook killed at any point sends again at most the send in flight.
class Walk {
 public:
  Walk(HookHost& host, std::string id, std::string session_id, std::string here, Settle settle, std::size_t piece,
       ScanTally& tally, EndpointState& state)
      : host_(host),
        id_(std::move(id)),
        session_id_(std::move(session_id)),
        here_(std::move(here)),
        settle_(settle),
        piece_(piece),
        tally_(tally),
        state_(state) {}

  // The endpoint runs on `here`: it holds a stay there that is still open,
  // or one is claimed for it now. False when nothing can be read there.
  bool arrive() {
    const TranscriptStays* noted = stays_of(here_);
    const Stay* mine = state_.last_on(here_);
    if (mine != nullptr && !stay_end(*mine, state_.trail, noted)) return true;
    // Its session start was not noted (killed, or the endpoint came from the core).
    if (noted != nullptr && !noted->stays.empty()) {
      const Stay& last = noted->stays.back();
      const bool known = std::any_of(state_.trail.stays.begin(), state_.trail.stays.end(),
                                     [&](const Stay& stay) { return stay.seq == last.seq; });
      if (last.endpoint == id_ && !last.until && !known && last.seq >= state_.next_seq()) {
        // Noted for every endpoint, but not in its own trail: a start killed in between.
        state_.trail.stays.push_back(last);
        write_trail(host_, id_, state_);
        return true;
      }
    }
    const Stay* last = noted != nullptr && !noted->stays.empty() ? &noted->stays.back() : mine;
    if (last != nullptr) {
      // What follows the last stay's end is nobody's but this endpoint's. A
      // stay of another endpoint still open there was left unnoted (only one
      // session writes a transcript): it ends where that endpoint's scan read to.
      claim(last->until ? *last->until : open_until(*last));
      return true;
    }
    // Nobody came here: from the endpoint's own mark, else after the newest reply.
    if (!state_.cursor.marks.contains(here_) && !newest_only()) return false;
    claim(state_.cursor.marks[here_]);
    return true;
  }

  // A damaged cursor: nothing the endpoint may have sent is sent again; its
  // transcript's newest reply goes, and its scans go on from there.
  void afresh() {
    for (const auto& stay : state_.trail.stays) {
      if (stay.transcript != here_) state_.cursor.marks[stay.transcript] = transcript_size(host_, stay.transcript);
    }
    if (!newest_only()) return;
    const Stay* mine = state_.last_on(here_);
    if (mine == nullptr || stay_end(*mine, state_.trail, stays_of(here_))) claim(state_.cursor.marks[here_]);
  }

  // Every stay not read to its end; false when the walk stopped early.
  bool walk() {
    for (std::size_t i = 0; i < state_.trail.stays.size(); ++i) {
      if (!stay(i)) return false;
    }
    return true;
  }

 private:
  const TranscriptStays* stays_of(const std::string& transcript) {
    auto [it, fresh] = noted_.try_emplace(transcript);
    if (fresh) {
      auto read = read_transcript_stays(host_, transcript);
      if (!read) {
        // Said once: started again for every endpoint.
        change_transcript_stays(host_, transcript, [](TranscriptStays&) {});
        read = read_transcript_stays(host_, transcript);
      }
      if (read) it->second = std::move(*read);
    }
    return it->second ? &*it->second : nullptr;
  }

  // Where another endpoint's open stay on `here` ends for this one: what its
  // scan has read there; from now on when that cannot be known.
  std::uint64_t open_until(const Stay& other) {
    const std::uint64_t size = transcript_size(host_, here_);
    if (other.endpoint == id_) return size;
    const auto theirs = read_scan_cursor(host_, other.endpoint);
    if (!theirs || !*theirs) return size;
    const auto mark = (*theirs)->marks.find(here_);
    if (mark == (*theirs)->marks.end()) return size;
    return std::min(size, std::max(other.from, mark->second));
  }

  // The endpoint stays on `here` from `from` on, noted for every endpoint first.
  void claim(std::uint64_t from) {
    take_stay(host_, state_,
              Stay{id_, here_, state_.next_seq(), session_id_, from, false, std::nullopt, host_.now(), std::nullopt});
    noted_.erase(here_);
  }

  // Only the newest reply of `here` is sent, and it is marked read to its
  // size then. False when it cannot be read.
  bool newest_only() {
    // A fork whose start was not noted: its copies may carry no mark.
    std::optional<std::optional<std::unordered_set<std::string>>> copies;
    const auto copied = [&](const std::string& uuid) {
      if (!copies) copies = copied_uuids(host_, Stay{id_, here_, 0, session_id_, 0, true, {}, host_.now(), {}}, piece_);
      return *copies && (*copies)->contains(uuid);
    };
    auto newest = read_newest_text(host_, here_, copied);
    if (!newest) return false;
    // On a first scan the history's assistant texts end the settle too.
    for (std::uint64_t pass = 0; settle_ == Settle::Wait && pass < SETTLE_PASSES && newest->texts.empty(); ++pass) {
      host_.sleep_ms(SETTLE_STEP_MS);
      settled_ = true;
      auto again = read_newest_text(host_, here_, copied);
      if (!again) break;
      newest = std::move(again);
    }
    append(tag_scan::plan_dispatch(newest->texts), 0);
    initialized_ = true;
    if (!flush(here_, newest->end)) return false;
    return commit_mark(host_, id_, state_, here_, newest->end);
  }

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

  // Sends the batch planned so far, whose lines end at `mark` of the
  // transcript, and moves the mark there. False when it did not get that far.
  bool flush(const std::string& transcript, std::uint64_t mark) {
    Outbox box = plan_outbox(id_, batch_);
    batch_ = {};
    batch_bytes_ = 0;
    box.session_id = session_id_;
    box.transcript = transcript;
    box.cursor = mark;
    box.first_run = initialized_;
    if (box.steps.empty()) {
      tally_.add(box, {});
      return true;
    }
    // Recorded before the first send: a hook killed from here on leaves the
    // rest to the next scan, and the mark moves only when all is done.
    box.nonce = std::to_string(host_.now()) + "-" + std::to_string(host_.pid());
    const std::string text = encode_outbox(box);
    if (text.size() > OUTBOX_MAX_BYTES) {
      diag(host_, "tag-send outbox of " + text::log_quoted(id_) + " would hold " + std::to_string(text.size()) +
                      " bytes, over the " + std::to_string(OUTBOX_MAX_BYTES) +
                      " it can read back — these lines' sends are dropped unsent");
      return commit_mark(host_, id_, state_, transcript, mark);
    }
    if (!host_.write_state(core::outbox_rel(id_), text)) {
      diag(host_, "tag-send outbox of " + text::log_quoted(id_) +
                      " could not be written — nothing is sent this time; these lines are scanned again by the next "
                      "scan");
      return false;
    }
    return finish_outbox(host_, box, OutboxProgress{box.nonce, 0, {}}, tally_, state_);
  }

  // Reads the i-th stay from where it was read up to, to its end.
  bool stay(std::size_t i) {
    const Stay& stay = state_.trail.stays[i];
    const std::string transcript = stay.transcript;
    const auto mark = state_.cursor.marks.find(transcript);
    std::uint64_t start = std::max(stay.from, stay.own_from.value_or(0));
    if (mark != state_.cursor.marks.end()) start = std::max(start, mark->second);
    // Read to its end: what the trail alone says spares reading the transcript's stays.
    if (const auto left = stay_end(stay, state_.trail, nullptr); left && start >= *left) return true;
    const auto end = stay_end(stay, state_.trail, stays_of(transcript));
    if (end && start >= *end) return true;

    // Only on the stay the endpoint is on now does Claude Code append the
    // turn's last reply after Stop began; a stay that ended cannot be
    // rewritten into anything of the endpoint's.
    const bool current = !end && transcript == here_ && state_.last_on(here_) == &stay;
    const Rewritten rewritten = end ? Rewritten::Nothing : Rewritten::ReadAgain;
    std::optional<CopyFilter> copies;
    if (stay.fork && !stay.own_from) copies.emplace(host_, stay, piece_);
    bool newest_of_fork = false;  // copies that cannot be told apart: only the newest reply
    std::vector<std::string> newest;
    std::uint64_t lines_end = start;
    std::size_t texts = 0;

    const auto plan = [&](const std::vector<std::string>& found, std::uint64_t at) {
      texts += found.size();
      auto planned = tag_scan::plan_dispatch(found);
      const std::size_t bytes = plan_bytes(planned);
      if (batch_bytes_ != 0 && batch_bytes_ + bytes > OUTBOX_BATCH_BYTES && !flush(transcript, at)) return false;
      append(std::move(planned), bytes);
      return true;
    };
    const auto visit = [&](std::string_view lines, std::uint64_t at, bool rewound) {
      if (rewound) {
        batch_ = {};
        batch_bytes_ = 0;
        rewrite(i);
      }
      if (!copies) return plan(tag_scan::assistant_texts_from_jsonl(lines), at);
      return for_each_line_at(lines, at, [&](std::string_view line, std::uint64_t line_at) {
        auto found = tag_scan::assistant_line_texts(line);
        if (found.texts.empty() && !found.fork_copy) return true;
        if (copies) {
          const auto verdict = copies->judge(found, line_at);
          if (verdict == CopyFilter::Verdict::Copy) return true;
          if (verdict == CopyFilter::Verdict::Unknown) {
            newest_of_fork = true;
            newest = std::move(found.texts);
            return true;
          }
          own_from(i, line_at);
          copies.reset();
        }
        return plan(found.texts, line_at);
      });
    };
    ReadEnd read = read_lines(host_, transcript, lines_end, end, piece_, rewritten, visit);
    if (read == ReadEnd::Unreadable) {
      // Nothing of it can be sent; a stay that ended is done with.
      return !end || commit_mark(host_, id_, state_, transcript, *end);
    }
    // Claude Code may write the turn's last reply after the Stop hook started.
    for (std::uint64_t pass = 0; current && settle_ == Settle::Wait && !settled_ && read == ReadEnd::Done &&
                                 texts == 0 && newest.empty() && pass < SETTLE_PASSES;
         ++pass) {
      host_.sleep_ms(SETTLE_STEP_MS);
      read = read_lines(host_, transcript, lines_end, end, piece_, rewritten, visit);
      if (read == ReadEnd::Unreadable) read = ReadEnd::Done;
    }
    if (read == ReadEnd::Stopped) return false;
    if (newest_of_fork) {
      append(tag_scan::plan_dispatch(newest), 0);
      own_from(i, lines_end);
    }
    // A line cut by where the stay ended is not its to read, nor is what a
    // rewrite took away.
    if (end && lines_end < *end) {
      const std::uint64_t size = transcript_size(host_, transcript);
      if (size >= *end || size < lines_end) lines_end = *end;
    }
    if (!flush(transcript, lines_end)) return false;
    return commit_mark(host_, id_, state_, transcript, lines_end);
  }

  // A fork's own records begin here: noted before any is sent, so a later
  // scan neither looks for copies again nor takes one for its own.
  void own_from(std::size_t i, std::uint64_t at) {
    state_.trail.stays[i].own_from = at;
    store_trail(host_, id_, state_.trail);
  }

  // The transcript was rewritten under the stay: it is read again from its
  // start, and its later scans go on from there.
  void rewrite(std::size_t i) {
    auto& stay = state_.trail.stays[i];
    if (stay.from == 0 && !stay.own_from) return;
    stay.from = 0;
    stay.own_from.reset();
    store_trail(host_, id_, state_.trail);
  }

  HookHost& host_;
  std::string id_;
  std::string session_id_;
  std::string here_;
  Settle settle_;
  std::size_t piece_;
  ScanTally& tally_;
  EndpointState& state_;
  std::map<std::string, std::optional<TranscriptStays>> noted_;
  tag_scan::DispatchPlan batch_;
  std::size_t batch_bytes_ = 0;
  bool initialized_ = false;  // only the newest reply was taken: the confirm says so
  bool settled_ = false;      // the settle was waited out once this scan
};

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

  EndpointState state = read_endpoint_state(host, id, path, Reader::Scan);
  ScanTally tally;
  // The marks are behind an unfinished outbox: scanning on would plan its lines again.
  if (!finish_left_outbox(host, id, tally, state)) return tally.report();

  Walk walk(host, id, std::string(session_id), path, settle, piece_bytes, tally, state);
  if (state.cursor_damaged) {
    walk.afresh();
  } else if (walk.arrive()) {
    walk.walk();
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
