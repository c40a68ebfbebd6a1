#pragma once
// The seam every hook handler works through: the production host runs real
// processes and touches real files; the in-memory TestHost of the test tree
// records what a handler did.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/core_cmd.h"
#include "transcript/backward_lines.h"

namespace ckiv::hook {

using Args = core::Args;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using OptText = std::optional<std::string>;
using transcript::LineVisitor;

// One core command: `kiv` with args, stdin only when given, `set` added to
// its environment and `removed` taken out of it.
struct CoreCall {
  Args args;
  OptText stdin_text = std::nullopt;
  EnvPairs set = {};
  std::vector<std::string> removed = {};
};

// How a core command ended.
enum class CoreEnd {
  Exited,        // code: its exit status
  Signaled,      // code: the signal that ended it
  NotFound,      // the core is not on PATH; nothing ran
  StartFailed,   // code: the errno of the failed start (E2BIG for an argument list the kernel would refuse)
  TimedOut,      // killed at its time limit
  BudgetSpent,   // not run: this hook run's time for core commands was spent
  OutputCapped,  // killed for writing more than `output_cap` bytes
};

// A core command as it ended: what it wrote (decoded) and how it ended. The
// program name and output cap are the host's, for texts about the command.
struct CoreRun {
  CoreEnd how = CoreEnd::NotFound;
  int code = 0;
  std::string out;
  std::string err;
  std::string program = "kiv";
  std::size_t output_cap = 0;

  bool exited_zero() const { return how == CoreEnd::Exited && code == 0; }
};

// Text read from a byte offset, with the offset that was actually used. The
// text is decoded, so its length can differ from the bytes read: a cursor
// continues from `end` (just past the bytes read) or `lines_end` (just past
// the last line feed read; `offset` when there is none), never from the
// text's length.
struct ReadFrom {
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::uint64_t lines_end = 0;
  bool operator==(const ReadFrom&) const = default;
};

// The bytes [offset, offset + raw.size()) as read: the cursors of a ReadFrom.
ReadFrom read_from_bytes(std::string raw, std::uint64_t offset);

// Why read_state_within refused a file over its bound.
std::string larger_than(std::size_t max_bytes);

// The seam's contract. Every operation answers failure as a value (absent,
// false, an error text, an empty list or how a core command ended), never by
// throwing; none writes to the hook's answer except `emit`, and none logs
// except `log` and the core commands' own one-line reports. The production
// host decodes every text it answers from outside (core output, files, parked
// bodies, environment) as UTF-8 where it enters: undecodable bytes arrive as
// U+FFFD, so none reaches the answer, a log line or a file name.
// tests/hook/host_contract_test.cpp holds both hosts to this contract and says
// there, in one place, where the in-memory TestHost is fixed differently.
class HookHost {
 public:
  virtual ~HookHost() = default;

  // Runs the core command to its end and answers how it ended; stdout and stderr arrive whole (decoded) when it
  // ran. Blocks at most CORE_TIME_LIMIT, and all core commands of one run together at most CORE_RUN_BUDGET.
  // The usual shapes of a call are the helpers of hook/core_calls.h.
  virtual CoreRun run_core(const CoreCall& call) = 0;
  // Appends to the hook's answer on stdout, as given; never blocks beyond the write, never fails the hook.
  virtual void emit(const std::string& text) = 0;
  // One diagnostic line to stderr (line breaks become blanks); never part of the answer.
  virtual void log(const std::string& line) = 0;
  // A state file under <home>/.kiv-claude/: its text as stored; absent when missing, unreadable, not a regular
  // file, larger than its kind can hold (said once), or Unicode white space only (writing "" clears a state).
  // Never blocks.
  virtual OptText read_state(const std::string& rel_path) = 0;
  // A state file read as read_state answers it, when it holds at most `max_bytes`; otherwise, and when it is
  // there but cannot be had (not a regular file, a dangling link, unreadable), a few words saying why. Past
  // the bound nothing is read. Never blocks. Without an override it bounds what read_state answers.
  virtual tl::expected<OptText, std::string> read_state_within(const std::string& rel_path, std::size_t max_bytes);
  // Replaces a state file whole (a reader sees old or new, never half) as a private file (0600), making
  // private folders as needed; false when not written.
  virtual bool write_state(const std::string& rel_path, const std::string& text) = 0;
  // Every complete parked message of the endpoint, oldest (name order) first, one text each; a writer's
  // ".tmp" and other files are skipped; nothing is removed. Empty without a home (HOME, else USERPROFILE).
  // A drain takes no more than one answer can deliver: the rest wait for the next drain, and a body too large
  // for any answer is not read but answered by a notice from its sender, its size and where the commit puts it.
  // An entry that cannot be read (not a regular file, a dangling link, unreadable) is answered by a notice
  // saying so and where the commit puts it.
  virtual std::vector<std::string> park_drain(const std::string& endpoint_id) = 0;
  // Removes exactly the files that this endpoint's last drain answered, nothing that arrived since (one answered
  // by a notice is moved where the notice says); without a drain since the last commit it removes nothing.
  virtual void park_commit(const std::string& endpoint_id) = 0;
  // Whether any complete message is parked for the endpoint; false without a home.
  virtual bool park_pending(const std::string& endpoint_id) = 0;
  // Replaces the file at the absolute path whole, making folders as needed; false when not written.
  virtual bool write_file(const std::string& path, const std::string& text) = 0;
  // Milliseconds since the epoch, strictly increasing within one host (unique spill names).
  virtual std::uint64_t now() const = 0;
  // The hook process's id.
  virtual std::uint32_t pid() = 0;
  // Earlier spill files of the same session (same folder, same stem), oldest first; never the path given;
  // empty when there are none or the folder cannot be listed.
  virtual std::vector<std::string> prior_spills(const std::string& current_spill) = 0;
  // A regular file from the byte offset to its end; past the end, the whole file from 0. Absent when it
  // cannot be read or is not a regular file (a FIFO or device is refused without blocking).
  virtual std::optional<ReadFrom> read_from(const std::string& path, std::uint64_t offset) const = 0;
  // read_from, at most `max_bytes` of it: a long transcript is read piece by piece. Without an override it cuts
  // what read_from answers.
  virtual std::optional<ReadFrom> read_from_within(const std::string& path, std::uint64_t offset,
                                                   std::size_t max_bytes) const;
  // Blocks for the given milliseconds (the settle loop's only wait).
  virtual void sleep_ms(std::uint64_t ms) const = 0;
  // Appends the line to the session's environment file ($CLAUDE_ENV_FILE); when it cannot, logs the
  // variable's name, never its value.
  virtual void export_env(const std::string& line) = 0;
  // The hook process's variable; absent when unset (set but empty answers "").
  virtual OptText env_var(const std::string& name) = 0;
  // The process that dispatched the hook ($CLAUDE_PID when set and not empty, else the parent), as text.
  virtual OptText dispatch_host_pid() = 0;
  // The nearest `claude` process up the parent chain (at most ANCESTRY_WALK_LIMIT steps, walked once per host);
  // absent when none.
  virtual OptText claude_ancestor_pid() = 0;
  // Whether the pid text (blanks and one '+' allowed) names a live `claude` process; false for any other text.
  virtual bool pid_alive(const std::string& pid) = 0;
  // The user's home for spill and role-edit files; never absent.
  virtual std::string home_dir() = 0;
  // The hook's working directory (the session's project folder); absent when it cannot be had.
  virtual OptText working_dir() = 0;
  // The byte limit for context given to Claude Code.
  virtual std::size_t context_cap() = 0;
  // The lines of a regular file from the last to the first (a final line feed gives an empty last line; a
  // carriage return before a line feed is dropped) until the visitor answers true, read backward in
  // BACKWARD_CHUNK steps: memory stays near one chunk, a line over MAX_LINE_BYTES is passed over. Answers the
  // file's size in bytes when the walk began; absent when the file cannot be read or is not a regular file
  // (refused without blocking). Without an override it walks read_from's whole text.
  virtual std::optional<std::uint64_t> read_lines_backward(const std::string& path, const LineVisitor& visit) const;
  // Pushes everything emitted so far out to standard output; true when every
  // byte of it got there. A park is committed only after this answers true.
  virtual bool emit_flushed() { return true; }
  // Gives up a drain that will not be committed (the bodies stay parked), so
  // another hook of the same endpoint may drain them without waiting.
  virtual void park_release(const std::string& endpoint_id) { (void)endpoint_id; }
  // The end-of-turn scan of one endpoint runs alone: the hooks of parallel tool calls would otherwise read
  // the same new lines and send them twice. When the lock cannot be had (bounded wait), a few words saying
  // what happened: another holder kept it, or its lock file cannot be made.
  virtual tl::expected<void, std::string> lock_tag_scan(const std::string& endpoint_id) {
    (void)endpoint_id;
    return {};
  }
  // Releases the lock that lock_tag_scan took; nothing when none is held.
  virtual void unlock_tag_scan(const std::string& endpoint_id) { (void)endpoint_id; }
  // The stays of one transcript (which endpoint came to it where) are updated by one hook at a time: the
  // hooks of two endpoints on one session would otherwise lose each other's arrivals. When the lock cannot be
  // had (bounded wait), a few words saying what happened.
  virtual tl::expected<void, std::string> lock_stays(const std::string& transcript_path) {
    (void)transcript_path;
    return {};
  }
  // Releases the lock that lock_stays took; nothing when none is held.
  virtual void unlock_stays(const std::string& transcript_path) { (void)transcript_path; }
  // The other transcripts (regular ".jsonl" files) in the folder of `path`, as paths in name order; empty
  // when there are none or the folder cannot be listed.
  virtual std::vector<std::string> transcripts_beside(const std::string& path) const {
    (void)path;
    return {};
  }
  // A typing-gate update of one endpoint (read, change, write) runs alone: the hooks of parallel tool calls
  // would otherwise lose each other's open tool calls. False when the lock could not be had in time.
  virtual bool lock_gate(const std::string& endpoint_id) {
    (void)endpoint_id;
    return true;
  }
  // Releases the lock that lock_gate took; nothing when none is held.
  virtual void unlock_gate(const std::string& endpoint_id) { (void)endpoint_id; }
};

}  // namespace ckiv::hook
