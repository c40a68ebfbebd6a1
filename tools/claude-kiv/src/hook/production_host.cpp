/*
 * Carries out the hook host's work over real processes, files and streams: answers go to out_,
 * diagnostics to err_, and core commands run as child processes under a per-command limit and one
 * deadline shared by the whole run. State files are read and written under the state root of the
 * home directory. A park drain keeps its file names and park lock in drained_ until park_commit
 * removes or sets aside those files, or park_release drops them untouched. Scan, gate and stays
 * locks sit in maps keyed by endpoint or transcript until the matching unlock erases them, and
 * spill writes share one byte budget per run.
 */
#include "hook/production_host.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/park.h"
#include "core/state_paths.h"
#include "core/state_read.h"
#include "core/stub.h"
#include "hook/diag.h"
#include "platform/arg_limits.h"
#include "platform/files.h"
#include "platform/proc_stat.h"
#include "text/log_quote.h"
#include "text/unicode.h"
#include "transcript/backward_lines.h"

namespace ckiv::hook {

namespace {

using platform::Ended;

using text::trim_white_space;

// Outside text as it enters: decoded, undecodable bytes as U+FFFD.
OptText decoded(OptText text) {
  // Repairs the text in place; an absent value passes through absent.
  if (text) text::make_valid_utf8(*text);
  return text;
}

// Enough of a core command to tell which one it was, without its payload.
std::string verb_of(const Args& args) {
  std::string verb;
  // At most the first two arguments, each after a space: {"msg", "send", "body"} gives " msg
  // send", which follows the program name in log lines.
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) verb += " " + args[i];
  return verb;
}

// "export NAME=value" -> NAME; the value is never logged.
std::string_view exported_name(std::string_view line) {
  line = trim_white_space(line);
  constexpr std::string_view EXPORT_WORD = "export ";
  if (line.starts_with(EXPORT_WORD)) line.remove_prefix(EXPORT_WORD.size());
  // "  export FOO=bar" gives "FOO"; with no '=' find returns npos, so "export FOO" still gives
  // "FOO".
  return trim_white_space(line.substr(0, line.find('=')));
}

}  // namespace

// The core deadline is fixed here, so the run budget counts from the host's construction, not from
// the first core command.
ProductionHost::ProductionHost(std::ostream& out, std::ostream& err, HostPolicy policy, ProductionOptions options)
    : out_(out),
      err_(err),
      policy_(std::move(policy)),
      options_(std::move(options)),
      core_(options_.env, options_.core_program, options_.core_output_cap),
      core_deadline_(std::chrono::steady_clock::now() + options_.core_budget) {}

namespace {

CoreEnd core_end(Ended how) {
  switch (how) {
    case Ended::Exited: return CoreEnd::Exited;
    case Ended::Signaled: return CoreEnd::Signaled;
    case Ended::StartFailed: return CoreEnd::StartFailed;
    case Ended::TimedOut: return CoreEnd::TimedOut;
    case Ended::OutputCapped: break;
  }
  // Reached by OutputCapped and by any value outside the listed cases.
  return CoreEnd::OutputCapped;
}

}  // namespace

// Starts as NotFound with code 0; each early return changes only the fields its case needs.
CoreRun ProductionHost::run_core(const CoreCall& call) {
  const std::string& program = options_.core_program;
  CoreRun run{CoreEnd::NotFound, 0, {}, {}, program, options_.core_output_cap};
  if (!core_.path()) {
    // The missing program is logged once per host; later calls return NotFound silently.
    if (!core_missing_logged_) log(hook_line(program + " not found on PATH — core commands skipped"));
    core_missing_logged_ = true;
    return run;
  }
  // An argument list the platform would refuse is reported as a failed start with E2BIG as its
  // code, without spawning.
  if (auto refusal = platform::arg_list_refusal(call.args)) {
    log(hook_line(program + verb_of(call.args) + " not run — " + *refusal));
    run.how = CoreEnd::StartFailed;
    run.code = E2BIG;
    return run;
  }
  // Time left of the run's shared deadline; zero or less means earlier commands used the whole
  // budget.
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(core_deadline_ - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    log(hook_line(program + verb_of(call.args) + " not run — this hook run's " +
                  std::to_string(options_.core_budget.count()) + " ms for core commands is spent"));
    run.how = CoreEnd::BudgetSpent;
    return run;
  }
  // The smaller of the per-command limit and what is left: a 10000 ms limit with 4000 ms left runs
  // under 4000 ms, and a timeout log then says 4000.
  const auto limit = std::min(options_.core_limit, remaining);
  auto result = *core_.run({call.args, limit, call.stdin_text, call.set, call.removed});
  switch (result.how) {
    case Ended::TimedOut:
      log(hook_line(program + verb_of(call.args) + " killed after " + std::to_string(limit.count()) +
                    " ms without finishing"));
      break;
    case Ended::OutputCapped:
      log(hook_line(program + verb_of(call.args) + " killed after more than " +
                    std::to_string(options_.core_output_cap) + " bytes of output"));
      break;
    case Ended::StartFailed:
      // For a failed start the result code holds an errno value, which strerror turns into words.
      log(hook_line(program + verb_of(call.args) + " could not be started: " + std::strerror(result.code)));
      break;
    default: break;
  }
  run.how = core_end(result.how);
  run.code = result.code;
  run.out = std::move(result.out);
  run.err = std::move(result.err);
  return run;
}

void ProductionHost::emit(const std::string& text) { out_ << text; }

// Collapsed to one line and flushed on every call, so each diagnostic is a single line.
void ProductionHost::log(const std::string& line) { err_ << text::one_line(line) << '\n' << std::flush; }

OptText ProductionHost::read_state(const std::string& rel_path) {
  auto read = core::read_state_file(core::state_root(home_dir()), rel_path);
  // insert().second is false for a path already reported, so each malformed state file is logged
  // once per run.
  if (read.refusal && said_malformed_.insert(rel_path).second) log(hook_line(*read.refusal));
  return std::move(read.text);
}

tl::expected<OptText, std::string> ProductionHost::read_state_within(const std::string& rel_path,
                                                                     std::size_t max_bytes) {
  // A read error becomes the returned error text.
  auto read = platform::read_bounded(core::state_root(home_dir()) + "/" + rel_path, max_bytes);
  if (!read) return tl::unexpected(std::move(read.error()));
  // An empty optional is no file, read as absent.
  if (!*read) return OptText();
  // A file past max_bytes is an error, not a truncated text.
  if ((*read)->over) return tl::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
  auto text = decoded(std::move((*read)->text));
  // Undecodable bytes are replaced first; text that is then blank reads as absent.
  if (!text || text::is_blank(*text)) return OptText();
  return text;
}

bool ProductionHost::write_state(const std::string& rel_path, const std::string& text) {
  // A state file left at a damaged mode (000) must not stay unreadable.
  return platform::write_file_atomic(core::state_root(home_dir()) + "/" + rel_path, text,
                                     platform::NewMode::private_file)
      .has_value();
}

// The park directory is derived from the environment's park home; without one there is no park.
std::optional<std::string> ProductionHost::park_dir(const std::string& endpoint_id) {
  // Found exactly as translate's park writer finds it, or there is no park.
  const auto home = platform::park_home(options_.env);
  if (!home) return std::nullopt;
  return core::msg_park_dir(*home, endpoint_id);
}

namespace {

// Parked messages in name order, and a writer's temporaries nothing will ever
// rename removed on the way (they only take room).
std::vector<std::string> parked_names(const std::string& dir) {
  // Whatever each is: one that cannot be read must be seen to be set aside.
  auto names = platform::list_entries(dir);
  // One clock reading for the whole listing; each temporary's age is now minus its modification
  // time.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  for (const auto& name : names) {
    if (!name.ends_with(core::PARK_TMP_SUFFIX)) continue;
    const std::string path = dir + "/" + name;
    const auto mtime = platform::mtime_ns(path);
    // A temporary whose modification time cannot be read is kept.
    if (mtime && core::is_abandoned_park_temporary(name, now - std::chrono::nanoseconds(*mtime))) {
      (void)platform::remove_file(path);
    }
  }
  return core::parked_in_order(std::move(names));
}

}  // namespace

// Every early return erases the endpoint's hold, so a later commit finds nothing and removes
// nothing.
std::vector<std::string> ProductionHost::park_drain(const std::string& endpoint_id) {
  const auto dir = park_dir(endpoint_id);
  if (!dir) {
    drained_.erase(endpoint_id);
    return {};
  }
  if (options_.answer_discarded) {
    diag(*this, "stdout goes nowhere (closed or /dev/null) — the msg park of " + text::log_quoted(endpoint_id) +
                    " is not drained; its bodies stay parked for the next drain");
    drained_.erase(endpoint_id);
    return {};
  }
  // Created on the first drain; the names and set-aside lists are reset on every drain, while a
  // lock already held is kept.
  ParkHold& hold = drained_[endpoint_id];
  hold.names.clear();
  hold.set_aside.clear();
  // Parallel tool calls run their hooks at once: only one of them may take a
  // body, so the park stays locked until that one commits or lets go.
  if (!hold.lock && platform::is_directory(*dir)) {
    // A lock not had within park_lock_wait takes nothing, leaving the bodies to the hook that
    // holds it.
    auto lock = platform::FileLock::acquire(core::park_lock_path(*dir), options_.park_lock_wait);
    if (!lock) {
      diag(*this, "msg park of " + text::log_quoted(endpoint_id) + " could not be locked — " + lock.error().said() +
                      "; nothing drained here, its bodies stay parked for the hook that holds it or the next drain");
      drained_.erase(endpoint_id);
      return {};
    }
    hold.lock.emplace(std::move(*lock));
  }
  // One run spills at most its budget, less room for what goes with the bodies.
  const std::size_t deliverable = options_.spill_budget - std::min(options_.spill_budget, PARK_DELIVERY_HEADROOM);
  std::size_t taken = 0;
  std::vector<std::string> bodies;
  for (auto& name : parked_names(*dir)) {
    const std::string path = *dir + "/" + name;
    // Reads at most what is left of the deliverable bytes, clamped at 0, and keeps PARK_HEAD_BYTES
    // of a body that runs over.
    auto read = platform::read_bounded(path, deliverable - std::min(taken, deliverable), PARK_HEAD_BYTES);
    if (read && !*read) continue;  // gone since it was listed
    // Neither kind can ever be delivered: it must not hold up the messages after it.
    if (!read) {
      bodies.push_back(core::unreadable_envelope(read.error(), core::park_set_aside_dir(*dir) + "/" + name));
      hold.set_aside.emplace(name, "cannot be read (" + read.error() + ")");
    } else if (platform::BoundedText& body = **read; body.over && body.size > deliverable) {
      bodies.push_back(
          core::set_aside_envelope(body.text, body.size, deliverable, core::park_set_aside_dir(*dir) + "/" + name));
      hold.set_aside.emplace(name, "is more than a hook can deliver");
    } else if (body.over) {
      // A body that fits a drain but not what is left (60 MiB taken, 5 MiB body) stops the loop,
      // so the bodies after it also wait and order is kept.
      break;  // not with what this drain took: the next drain takes it
    } else {
      text::make_valid_utf8(body.text);
      taken += body.text.size();
      bodies.push_back(std::move(body.text));
    }
    // Delivered and set-aside names are recorded for the commit; a vanished body or one that
    // stopped the loop is not.
    hold.names.push_back(std::move(name));
  }
  return bodies;
}

// A commit without a hold does nothing; if the park directory can no longer be found, the hold is
// dropped without touching files.
void ProductionHost::park_commit(const std::string& endpoint_id) {
  auto it = drained_.find(endpoint_id);
  if (it == drained_.end()) return;
  if (const auto dir = park_dir(endpoint_id)) {
    for (const auto& name : it->second.names) {
      if (const auto aside = it->second.set_aside.find(name); aside != it->second.set_aside.end()) {
        set_aside(*dir, name, endpoint_id, aside->second);
        continue;
      }
      // A body that cannot be removed stays in the park and is read by the next drain.
      if (const auto removed = platform::remove_file(*dir + "/" + name); !removed) {
        diag(*this, "msg park commit could not remove " + name + " of " + text::log_quoted(endpoint_id) + " (" +
                        std::strerror(removed.error()) + ") — it will be delivered again");
      }
    }
  }
  // Dropping the hold ends this endpoint's drain, together with the park lock it kept.
  drained_.erase(it);
}

void ProductionHost::set_aside(const std::string& dir, const std::string& name, const std::string& endpoint_id,
                               const std::string& wrong) {
  const std::string aside_dir = core::park_set_aside_dir(dir);
  const std::string aside = aside_dir + "/" + name;
  auto moved = platform::make_dirs(aside_dir);
  // The rename runs only after the directory exists; its errno becomes the error reported below.
  if (moved && ::rename((dir + "/" + name).c_str(), aside.c_str()) != 0) moved = tl::unexpected(errno);
  const std::string body = "msg park body " + name + " of " + text::log_quoted(endpoint_id) + " " + wrong;
  // Either failure leaves the body in the park and says so.
  if (!moved) {
    diag(*this, body + " and could not be set aside (" + std::strerror(moved.error()) + ") — it stays parked, skipped");
    return;
  }
  diag(*this, body + " — set aside unread as " + aside + "; the messages after it are delivered");
}

// The drained files are left in place, so their bodies are delivered again by a later drain.
void ProductionHost::park_release(const std::string& endpoint_id) { drained_.erase(endpoint_id); }

// True only when the stream is still good after the flush and the answer is not known to go
// nowhere.
bool ProductionHost::emit_flushed() {
  out_.flush();
  return static_cast<bool>(out_) && !options_.answer_discarded;
}

// Listing through parked_names also removes abandoned writer temporaries.
bool ProductionHost::park_pending(const std::string& endpoint_id) {
  const auto dir = park_dir(endpoint_id);
  return dir && !parked_names(*dir).empty();
}

// Only names that spill_stem recognises count against the spill budget; other files are written
// without a size check.
bool ProductionHost::write_file(const std::string& path, const std::string& text) {
  const bool spill = policy_.spill_stem(platform::file_name(path)).has_value();
  // The budget left is the budget minus what was spilled, clamped at 0: with 64 MiB and 60 MiB
  // spilled, a 5 MiB spill is refused.
  if (spill && text.size() > options_.spill_budget - std::min(spilled_, options_.spill_budget)) {
    log(hook_line("spill file " + path + " not written — " + std::to_string(text.size()) +
                  " bytes would take this run past its " + std::to_string(options_.spill_budget) + " bytes of spill"));
    return false;
  }
  if (!platform::write_file_atomic(path, text)) return false;
  // Only a write that succeeded is counted.
  if (spill) spilled_ += text.size();
  return true;
}

std::uint64_t ProductionHost::now() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock before the epoch reads as 0; the step below then keeps values strictly increasing, so
  // two calls in millisecond 1000 return 1000 and 1001, and a clock going backwards still gets
  // last + 1.
  std::uint64_t value = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  // Spill names stay unique even when two calls land in the same millisecond.
  if (value <= last_now_) value = last_now_ + 1;
  last_now_ = value;
  return value;
}

std::uint32_t ProductionHost::pid() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> ProductionHost::prior_spills(const std::string& current_spill) {
  std::string name(platform::file_name(current_spill));
  auto stem = policy_.spill_stem(name);
  // No stem means not a spill file; an empty stem is refused since every name would start with it.
  if (!stem || stem->empty()) return {};
  auto dir = platform::parent_dir(current_spill);
  std::vector<std::pair<std::int64_t, std::string>> priors;
  for (auto& other : platform::list_files(dir)) {
    if (other == name || !other.starts_with(*stem)) continue;
    // A file whose modification time cannot be read is left out.
    if (auto mtime = platform::mtime_ns(dir + "/" + other)) priors.emplace_back(*mtime, std::move(other));
  }
  // Sorted by modification time, oldest first, then by name when times are equal.
  std::sort(priors.begin(), priors.end());
  std::vector<std::string> paths;
  paths.reserve(priors.size());
  for (const auto& prior : priors) paths.push_back(dir + "/" + prior.second);
  return paths;
}

std::optional<ReadFrom> ProductionHost::read_from(const std::string& path, std::uint64_t offset) const {
  // SIZE_MAX sets no limit on the bytes read.
  return read_from_within(path, offset, SIZE_MAX);
}

std::optional<ReadFrom> ProductionHost::read_from_within(const std::string& path, std::uint64_t offset,
                                                         std::size_t max_bytes) const {
  auto tail = platform::read_tail(path, offset, max_bytes);
  if (!tail) return std::nullopt;
  // The cursors count the bytes read; only then is the text decoded (a line
  // feed is never part of an undecodable sequence, so lines stay lines).
  auto read = read_from_bytes(std::move(tail->text), tail->offset);
  // The offsets were taken from the raw bytes above, so replacing undecodable bytes here does not
  // shift them.
  text::make_valid_utf8(read.text);
  return read;
}

std::optional<std::uint64_t> ProductionHost::read_lines_backward(const std::string& path,
                                                                 const LineVisitor& visit) const {
  // The walk reports the file's size through this pointer.
  std::uint64_t size = 0;
  const auto walked = transcript::walk_file_lines_backward(
      path,
      [&visit](std::string_view line) {
        if (text::is_valid_utf8(line)) return visit(line);
        return visit(text::to_valid_utf8(line));
      },
      transcript::BACKWARD_CHUNK, &size);
  // A walk that could not start or ended on a read failure gives no size.
  if (!walked || *walked == transcript::WalkEnd::ReadFailed) return std::nullopt;
  return size;
}

void ProductionHost::sleep_ms(std::uint64_t ms) const { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void ProductionHost::export_env(const std::string& line) {
  std::string name(exported_name(line));
  // The whole line is appended; the name is used only in log lines.
  auto file = options_.env.get("CLAUDE_ENV_FILE");
  if (!file || file->empty()) {
    log(hook_line("CLAUDE_ENV_FILE is unset — " + name + " not exported to the session environment"));
    return;
  }
  if (const auto appended = platform::append_file(*file, line + "\n"); !appended) {
    // EINVAL from append_file is reported as the target not being a regular file.
    const std::string why = appended.error() == EINVAL ? "not a regular file" : std::strerror(appended.error());
    log(hook_line("could not append to CLAUDE_ENV_FILE " + *file + " (" + why + ") — " + name +
                  " not exported to the session environment"));
  }
}

OptText ProductionHost::env_var(const std::string& name) { return decoded(options_.env.get(name)); }

OptText ProductionHost::dispatch_host_pid() {
  // Claude Code names itself in CLAUDE_PID; the hook's parent is only the `sh -c` it runs hooks through.
  auto claude_pid = options_.env.get("CLAUDE_PID");
  // An empty CLAUDE_PID counts as unset and falls back to the parent's pid.
  if (claude_pid && !claude_pid->empty()) return claude_pid;
  return std::to_string(::getppid());
}

OptText ProductionHost::claude_ancestor_pid() {
  // A hook's ancestors stay put for its short life: walk them once.
  if (!claude_ancestor_) {
    auto self = static_cast<std::uint32_t>(::getpid());
    // The walk only visits the parent chain, so only the chain is read.
    auto found = policy_.find_claude(platform::proc_ancestry(self, policy_.ancestry_walk_limit), self);
    // The outer optional marks the walk as done and the inner one holds its result, so a search
    // that found nothing is not repeated either.
    claude_ancestor_ = found ? OptText(std::to_string(*found)) : std::nullopt;
  }
  return *claude_ancestor_;
}

bool ProductionHost::pid_alive(const std::string& pid_text) {
  // The one row the liveness rule looks for is the only one read.
  std::vector<platform::ProcRow> rows;
  // Pid text that does not parse leaves the rows empty, and the policy decides on an empty table.
  if (const auto pid = policy_.parse_pid(pid_text)) {
    if (auto row = platform::proc_row(*pid)) rows.push_back(std::move(*row));
  }
  return policy_.is_live_claude(rows, pid_text);
}

std::string ProductionHost::home_dir() { return platform::home_dir(options_.env); }

OptText ProductionHost::working_dir() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  // A current directory that cannot be read gives no value.
  if (error) return std::nullopt;
  return decoded(cwd.string());
}

std::size_t ProductionHost::context_cap() { return policy_.context_cap; }

tl::expected<void, std::string> ProductionHost::lock_tag_scan(const std::string& endpoint_id) {
  // An endpoint whose lock this host already holds succeeds without acquiring again.
  if (scan_locks_.contains(endpoint_id)) return {};
  auto lock = platform::FileLock::acquire(core::state_root(home_dir()) + "/" + core::digest_lock_rel(endpoint_id),
                                          options_.scan_lock_wait);
  if (!lock) {
    // A lock held by another scan gets its own message naming the wait; any other failure uses the
    // lock's description.
    if (lock.error().kind == platform::LockFailure::Kind::held) {
      return tl::unexpected("another scan of this endpoint kept its lock past " +
                            std::to_string(options_.scan_lock_wait.count()) + " ms");
    }
    return tl::unexpected(lock.error().said());
  }
  scan_locks_.emplace(endpoint_id, std::move(*lock));
  return {};
}

void ProductionHost::unlock_tag_scan(const std::string& endpoint_id) { scan_locks_.erase(endpoint_id); }

// Same pattern as the scan lock: held already means success, and a failure passes on the lock's
// description.
tl::expected<void, std::string> ProductionHost::lock_stays(const std::string& transcript_path) {
  if (stays_locks_.contains(transcript_path)) return {};
  auto lock = platform::FileLock::acquire(
      core::state_root(home_dir()) + "/" + core::transcript_stays_lock_rel(transcript_path), options_.stays_lock_wait);
  if (!lock) return tl::unexpected(lock.error().said());
  stays_locks_.emplace(transcript_path, std::move(*lock));
  return {};
}

void ProductionHost::unlock_stays(const std::string& transcript_path) { stays_locks_.erase(transcript_path); }

std::vector<std::string> ProductionHost::transcripts_beside(const std::string& path) const {
  const std::string dir = platform::parent_dir(path);
  const std::string_view own = platform::file_name(path);
  auto names = platform::list_files(dir);
  // Sorted so the paths come back in name order, leaving out this file itself.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const auto& name : names) {
    // A name that is not UTF-8 is no session id: every path the hook answers is text.
    if (name != own && name.ends_with(".jsonl") && text::is_valid_utf8(name)) paths.push_back(dir + "/" + name);
  }
  return paths;
}

bool ProductionHost::lock_gate(const std::string& endpoint_id) {
  if (gate_locks_.contains(endpoint_id)) return true;
  auto lock = platform::FileLock::acquire(core::state_root(home_dir()) + "/" + core::gate_lock_rel(endpoint_id),
                                          options_.gate_lock_wait);
  // A lock not had within gate_lock_wait gives false and nothing is kept.
  if (!lock) return false;
  gate_locks_.emplace(endpoint_id, std::move(*lock));
  return true;
}

void ProductionHost::unlock_gate(const std::string& endpoint_id) { gate_locks_.erase(endpoint_id); }

}  // namespace ckiv::hook
