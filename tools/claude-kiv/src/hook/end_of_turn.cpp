#include "hook/end_of_turn.h"

#include <charconv>
#include <filesystem>

#include "core/send.h"
#include "core/state_paths.h"
#include "hook/checkpoint.h"
#include "hook/diag.h"
#include "hook/log_quote.h"
#include "platform/files.h"
#include "tag_scan/plan.h"
#include "text/unicode.h"

namespace ckiv::hook {

namespace {

using tag_scan::DispatchPlan;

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
  bool held() const { return held_; }

 private:
  HookHost& host_;
  std::string id_;
  bool held_;
};

// The endpoint's cursor, valid only on the transcript it was taken on.
struct Cursor {
  std::optional<std::uint64_t> offset;
  std::optional<std::string> source;  // the transcript path stored beside it
};

Cursor read_cursor(HookHost& host, const std::string& id, std::string_view transcript_path) {
  Cursor cursor{parse_cursor(host.read_state(core::digest_cursor_rel(id)).value_or("")),
                host.read_state(core::digest_source_rel(id))};
  // One endpoint moves to a new transcript on /clear, a fork or a resume: an
  // offset into the old file means nothing in the new one. A cursor stored
  // without its transcript predates the pairing and is trusted.
  if (cursor.source && *cursor.source != transcript_path) cursor.offset.reset();
  return cursor;
}

void write_cursor(HookHost& host, const std::string& id, const Cursor& stored, std::string_view transcript_path,
                  std::uint64_t value) {
  const bool written = host.write_state(core::digest_cursor_rel(id), std::to_string(value));
  if (written && stored.source != transcript_path) {
    host.write_state(core::digest_source_rel(id), std::string(transcript_path));
  }
  if (!written) {
    diag(host, "tag-scan cursor for " + log_quoted(id) +
                   " could not be written — the sections of this scan may be sent again by the next one");
  }
}

bool has_assistant_text(std::string_view text) {
  return !tag_scan::assistant_texts_from_jsonl(tag_scan::complete_line_prefix(text).first).empty();
}

void send_sections(HookHost& host, const std::string& id, const DispatchPlan& plan, SendTally& tally) {
  for (const auto& section : plan.sends) {
    for (const auto& target : section.targets) {
      if (target == id) {
        tally.self_target = true;
        continue;
      }
      if (is_unsafe_target(target)) {
        diag(host, "tag-send to " + log_quoted(target) + " refused — a target beginning with \"-\" would reach kiv as an "
                   "option; reported as not delivered");
        tally.no_perch.push_back(target);
        continue;
      }
      const auto reply = host.run_core_send({"send", "--from", id, target}, section.body);
      switch (reply ? core::send_outcome(*reply) : core::SendOutcome::Failed) {
        case core::SendOutcome::Sent:
        case core::SendOutcome::Deferred:
          tally.delivered.push_back(target);
          break;
        case core::SendOutcome::Queued:
          tally.queued.push_back(target);
          break;
        case core::SendOutcome::Failed:
          tally.no_perch.push_back(target);
          break;
      }
    }
  }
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
                                           std::string_view transcript_path, bool settle) {
  if (endpoint_id.empty() || transcript_path.empty()) return std::nullopt;
  const std::string id(endpoint_id);
  const std::string path(transcript_path);

  // Two scans of one endpoint at once (the hooks of parallel tool calls)
  // would read the same new lines and send each section twice.
  const ScanLock lock(host, id);
  if (!lock.held()) {
    diag(host, "tag-scan for " + log_quoted(id) +
                   " stood down — another scan of this endpoint holds its lock; it or the next scan sends these lines");
    return std::nullopt;
  }

  const Cursor cursor = read_cursor(host, id, path);
  const std::uint64_t read_offset = cursor.offset.value_or(0);
  auto read = host.read_from(path, read_offset);
  if (!read) return std::nullopt;

  if (settle) {
    // Claude Code may write the turn's last reply after the Stop hook started.
    for (std::uint64_t pass = 0; pass < SETTLE_PASSES && !has_assistant_text(read->text); ++pass) {
      host.sleep_ms(SETTLE_STEP_MS);
      auto again = host.read_from(path, read_offset);
      if (!again) break;
      read = std::move(again);
    }
  }

  // A transcript now shorter than the cursor was rewritten: its lines may be
  // ones already sent, so it starts over like a first run.
  const bool first_run = !cursor.offset || read->offset < read_offset;
  const auto [prefix, complete] = tag_scan::complete_line_prefix(read->text);
  // In bytes of the file: the text is decoded and may differ in length.
  const std::uint64_t next_cursor = first_run ? read->end : read->lines_end;

  if (complete == 0) {
    if (first_run) write_cursor(host, id, cursor, path, next_cursor);
    return std::nullopt;
  }

  auto texts = tag_scan::assistant_texts_from_jsonl(prefix);
  // The history before the first scan may have gone out before; the current
  // turn's message must not be lost.
  if (first_run && texts.size() > 1) texts.erase(texts.begin(), texts.end() - 1);
  const DispatchPlan plan = tag_scan::plan_dispatch(texts);

  // Consumed before anything goes out: a hook killed mid-send must not leave
  // these lines to be sent again by the next scan.
  write_cursor(host, id, cursor, path, next_cursor);

  SendTally tally;
  send_sections(host, id, plan, tally);

  for (const auto& body : plan.communes) {
    commune_shortcut_write(host, id, body);
    if (has_wake_marker(body)) wake_arm(host, id, session_id, body);
  }

  if (plan.sends.empty()) return std::nullopt;
  return TagSendReport{tag_send_confirm(tally, first_run), tally.queued, !tally.no_perch.empty()};
}

bool commune_shortcut_write(HookHost& host, std::string_view endpoint_id, std::string_view body) {
  const std::string id(endpoint_id);
  // The id names a file inside .claude/ and nothing else.
  const auto name = commune_file_name(id);
  if (!name) {
    diag(host, "commune write for " + log_quoted(id) + " refused — the id would lead the commune file out of .claude/");
    return false;
  }
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  if (error) return false;
  const std::string dir = (cwd / ".claude").string();
  platform::make_dirs(dir);
  return host.write_file(dir + "/" + *name, std::string(body));
}

}  // namespace ckiv::hook
