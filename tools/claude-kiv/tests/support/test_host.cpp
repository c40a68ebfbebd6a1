/*
 * Implements TestHost, the in-memory HookHost. Builder methods fill its maps and scripts on an
 * rvalue and hand it on; the HookHost overrides answer from those maps and append to record
 * vectors; the queries read the records back. run_core and write_state pass through kill points
 * numbered across the whole run, so a test can set kill_at to stop a handler at any one of them.
 * The park is modelled as a drain followed by a commit or release, with park_held counting what
 * the last drain answered, and files can change between sleeps through file_steps. Helpers at the
 * end build transcript lines and stock runners.
 */
#include "support/test_host.h"

#include <algorithm>
#include <filesystem>

#include "hook/payload.h"
#include "text/json_escape.h"
#include "text/unicode.h"
#include "transcript/backward_lines.h"

namespace ckiv::testing {

// Arguments are joined with single spaces and no quoting, so {"a b"} and {"a", "b"} give the same
// line; runs_of prefixes, stdin_of and env_call all match on this line and cannot tell them apart.
std::string join_args(const Args& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) line += ' ';
    line += args[i];
  }
  return line;
}

TestHost::TestHost(Runner stub) : runner(std::move(stub)), cwd(std::filesystem::current_path().string()) {}

// Builders are rvalue-qualified: each changes the temporary and moves it out, so a chain builds
// one double, and a named double needs std::move before a builder call.
TestHost TestHost::with_send_runner(Runner stub) && {
  send_runner = std::move(stub);
  return std::move(*this);
}
TestHost TestHost::with_state(std::string path, std::string text) && {
  state[std::move(path)] = std::move(text);
  return std::move(*this);
}
TestHost TestHost::with_dispatch_host_pid(std::string pid) && {
  dispatch_pid = std::move(pid);
  return std::move(*this);
}
TestHost TestHost::with_claude_ancestor_pid(std::string pid) && {
  ancestor_pid = std::move(pid);
  return std::move(*this);
}
TestHost TestHost::with_park(std::vector<std::string> envelopes) && {
  park = std::move(envelopes);
  return std::move(*this);
}
TestHost TestHost::with_prior_spills(std::vector<std::string> paths) && {
  prior_spill_paths = std::move(paths);
  return std::move(*this);
}
TestHost TestHost::with_dead_pid(std::string pid) && {
  dead_pids.push_back(std::move(pid));
  return std::move(*this);
}
TestHost TestHost::with_failing_writes() && {
  fail_writes = true;
  return std::move(*this);
}
TestHost TestHost::with_failing_state_writes() && {
  fail_state_writes = true;
  return std::move(*this);
}
TestHost TestHost::with_file_after_sleep(std::string path, std::string text) && {
  file_steps.emplace_back(std::move(path), std::move(text));
  return std::move(*this);
}
TestHost TestHost::with_env(std::string name, std::string value) && {
  env[std::move(name)] = std::move(value);
  return std::move(*this);
}
TestHost TestHost::with_file(std::string path, std::string text) && {
  files[std::move(path)] = std::move(text);
  return std::move(*this);
}

TestHost TestHost::with_refusal_of(std::string prefix, std::string text) && {
  // A refusal is just a scripted run: it exited with status 1, empty stdout and the text on
  // stderr.
  return std::move(*this).with_run_of(std::move(prefix), CoreRun{CoreEnd::Exited, 1, {}, std::move(text)});
}
TestHost TestHost::with_run_of(std::string prefix, CoreRun run) && {
  runs_of.emplace_back(std::move(prefix), std::move(run));
  return std::move(*this);
}
TestHost TestHost::with_failing_output() && {
  fail_output = true;
  return std::move(*this);
}
TestHost TestHost::with_park_arrival(std::string envelope) && {
  park_arrivals.push_back(std::move(envelope));
  return std::move(*this);
}

std::vector<std::string> TestHost::call_lines() const {
  std::vector<std::string> lines;
  lines.reserve(calls.size());
  for (const auto& call : calls) lines.push_back(join_args(call));
  return lines;
}

std::string TestHost::out() const {
  std::string all;
  for (const auto& text : outputs) all += text;
  return all;
}

// Matches by substring, and the first match wins, so a test can compare two indexes to check the
// order of events such as "drain:" and "emit".
std::optional<std::size_t> TestHost::event_index(std::string_view needle) const {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].find(needle) != std::string::npos) return i;
  }
  return std::nullopt;
}

std::optional<std::pair<EnvPairs, std::vector<std::string>>> TestHost::env_call(std::string_view line) const {
  for (const auto& call : env_calls) {
    if (call.line == line) return std::make_pair(call.set, call.removed);
  }
  return std::nullopt;
}

// calls and stdins are pushed together in run_core, so the same index gives the stdin of the first
// call whose line matches.
std::optional<std::string> TestHost::stdin_of(std::string_view line) const {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (join_args(calls[i]) == line) return stdins[i];
  }
  return std::nullopt;
}

// The counter is compared before it advances, so kill_at = 0 throws at the very first point. For
// example, with kill_at = 2 a first core call passes points 0 and 1, and the next core call or
// state write throws at its first point, before recording anything.
void TestHost::kill_point() {
  if (kill_at && kill_points == *kill_at) throw Killed{};
  ++kill_points;
}

CoreRun TestHost::run_core(const CoreCall& call) {
  // A kill at this point leaves no trace of the call; a kill at the second point, after the
  // answer, leaves the call recorded but its answer lost.
  kill_point();
  const std::string line = join_args(call.args);
  calls.push_back(call.args);
  stdins.push_back(call.stdin_text);
  events.push_back("kiv " + line);
  env_calls.push_back(EnvCall{line, call.set, call.removed});
  // Prefixes are tried in the order they were added and the first match wins, so an earlier,
  // broader prefix shadows a later, narrower one. The match is textual: "send" also matches a line
  // that begins "sender".
  const auto scripted =
      std::find_if(runs_of.begin(), runs_of.end(), [&line](const auto& run) { return line.starts_with(run.first); });
  CoreRun run;
  if (scripted != runs_of.end()) {
    run = scripted->second;
  } else {
    // The send runner answers only calls whose first argument is "send", and only when one is set.
    // A runner's text becomes an exit 0 with that stdout, while nullopt leaves run
    // default-constructed, standing for a core that is not there.
    const bool send = !call.args.empty() && call.args[0] == "send";
    if (auto out = (send && send_runner ? *send_runner : runner)(call.args))
      run = {CoreEnd::Exited, 0, std::move(*out), {}};
  }
  kill_point();
  return run;
}

void TestHost::emit(const std::string& text) {
  outputs.push_back(text);
  events.emplace_back("emit");
}

void TestHost::log(const std::string& line) { logs.push_back(line); }

// State that text::is_blank judges blank reads as nullopt, the same as a missing path.
OptText TestHost::read_state(const std::string& rel_path) {
  auto it = state.find(rel_path);
  if (it == state.end()) return std::nullopt;
  if (text::is_blank(it->second)) return std::nullopt;
  return it->second;
}

tl::expected<OptText, std::string> TestHost::read_state_within(const std::string& rel_path, std::size_t max_bytes) {
  // A path marked unreadable answers its error; any other path goes to HookHost's own
  // read_state_within.
  if (auto it = unreadable_states.find(rel_path); it != unreadable_states.end()) return tl::unexpected(it->second);
  return HookHost::read_state_within(rel_path, max_bytes);
}

bool TestHost::write_state(const std::string& rel_path, const std::string& text) {
  kill_point();
  // This is checked after the first kill point, and a refused write records nothing and skips the
  // second kill point.
  if (fail_state_writes ||
      std::find(unwritable_states.begin(), unwritable_states.end(), rel_path) != unwritable_states.end()) {
    return false;
  }
  state_writes.emplace_back(rel_path, text);
  state[rel_path] = text;
  unreadable_states.erase(rel_path);  // replaced, as a rename replaces a damaged file
  kill_point();
  return true;
}

// The answer is the park as it stands, and its size goes to park_held. Arrivals are appended after
// that snapshot, so they are parked but not answered. Example: park {a, b} with arrival {c}
// answers {a, b}, sets park_held to 2 and leaves {a, b, c}; a commit then leaves {c}.
std::vector<std::string> TestHost::park_drain(const std::string& endpoint_id) {
  drained.push_back(endpoint_id);
  events.push_back("drain:" + endpoint_id);
  std::vector<std::string> answered = park;
  park_held = park.size();
  park.insert(park.end(), park_arrivals.begin(), park_arrivals.end());
  park_arrivals.clear();
  return answered;
}

void TestHost::park_commit(const std::string& endpoint_id) {
  committed.push_back(endpoint_id);
  events.push_back("commit:" + endpoint_id);
  // Exactly what the drain answered; later arrivals stay parked.
  park.erase(park.begin(), park.begin() + static_cast<std::ptrdiff_t>(std::min(park_held, park.size())));
  park_held = 0;
}

// A release leaves every envelope parked and only forgets how many the drain answered, so a later
// commit removes nothing.
void TestHost::park_release(const std::string& endpoint_id) {
  released.push_back(endpoint_id);
  events.push_back("release:" + endpoint_id);
  park_held = 0;
}

bool TestHost::emit_flushed() {
  events.emplace_back("flush");
  return !fail_output;
}

bool TestHost::park_pending(const std::string&) { return !park.empty(); }

bool TestHost::write_file(const std::string& path, const std::string& text) {
  if (fail_writes) return false;
  writes.emplace_back(path, text);
  return true;
}

// The clock is mutable and post-incremented, so successive calls answer 1000, 1001 and so on,
// strictly rising even through const calls.
std::uint64_t TestHost::now() const { return clock++; }

std::uint32_t TestHost::pid() { return 4242; }

std::vector<std::string> TestHost::prior_spills(const std::string&) { return prior_spill_paths; }

const std::string* TestHost::file_text(const std::string& path) const {
  if (auto live = live_files.find(path); live != live_files.end()) return &live->second;
  if (auto file = files.find(path); file != files.end()) return &file->second;
  return nullptr;
}

std::optional<ReadFrom> TestHost::read_from(const std::string& path, std::uint64_t offset) const {
  return read_from_within(path, offset, std::string::npos);
}

std::optional<ReadFrom> TestHost::read_from_within(const std::string& path, std::uint64_t offset,
                                                   std::size_t max_bytes) const {
  ++forward_reads;
  const std::string* text = file_text(path);
  if (text == nullptr) return std::nullopt;
  // An offset past the end reads from 0 instead, and read_from_bytes is told that start. With
  // max_bytes of npos, as read_from passes, the whole rest is read.
  const std::uint64_t used = offset <= text->size() ? offset : 0;
  auto read = hook::read_from_bytes(text->substr(used, max_bytes), used);
  // Keeping the largest read lets a test check that a reader stayed within its byte bound.
  largest_read = std::max(largest_read, read.text.size());
  return read;
}

std::optional<std::uint64_t> TestHost::read_lines_backward(const std::string& path,
                                                           const hook::LineVisitor& visit) const {
  ++backward_reads;
  const std::string* text = file_text(path);
  // Answers nullopt for a missing file or a failed walk; otherwise it answers the text's size, the
  // end the walk began from.
  if (text == nullptr || transcript::walk_text_lines_backward(*text, visit) == transcript::WalkEnd::ReadFailed) {
    return std::nullopt;
  }
  return text->size();
}

// No time passes. Each call moves the oldest with_file_after_sleep entry into live_files, so the
// nth sleep makes the nth step visible through file_text.
void TestHost::sleep_ms(std::uint64_t) const {
  ++sleeps;
  if (file_steps.empty()) return;
  auto step = std::move(file_steps.front());
  file_steps.pop_front();
  live_files[step.first] = std::move(step.second);
}

void TestHost::export_env(const std::string& line) { env_lines.push_back(line); }

OptText TestHost::env_var(const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

OptText TestHost::dispatch_host_pid() { return dispatch_pid; }
OptText TestHost::claude_ancestor_pid() { return ancestor_pid; }

// Every pid is alive unless with_dead_pid listed it.
bool TestHost::pid_alive(const std::string& pid) {
  return std::find(dead_pids.begin(), dead_pids.end(), pid) == dead_pids.end();
}

std::string TestHost::home_dir() { return "/home/x"; }
OptText TestHost::working_dir() { return cwd; }

// An endpoint in scan_locks_held_elsewhere is refused with an event and an error; any other is
// recorded as held until unlock_tag_scan erases it.
tl::expected<void, std::string> TestHost::lock_tag_scan(const std::string& endpoint_id) {
  if (std::find(scan_locks_held_elsewhere.begin(), scan_locks_held_elsewhere.end(), endpoint_id) !=
      scan_locks_held_elsewhere.end()) {
    events.push_back("scan-lock-refused:" + endpoint_id);
    return tl::unexpected(std::string("another scan of this endpoint holds its lock"));
  }
  events.push_back("scan-lock:" + endpoint_id);
  scan_locks.push_back(endpoint_id);
  return {};
}

void TestHost::unlock_tag_scan(const std::string& endpoint_id) {
  events.push_back("scan-unlock:" + endpoint_id);
  std::erase(scan_locks, endpoint_id);
}

bool TestHost::lock_gate(const std::string& endpoint_id) {
  ++gate_locks_taken;
  gate_locks.push_back(endpoint_id);
  return true;
}

void TestHost::unlock_gate(const std::string& endpoint_id) { std::erase(gate_locks, endpoint_id); }
tl::expected<void, std::string> TestHost::lock_stays(const std::string& transcript_path) {
  if (std::find(stays_locks_held_elsewhere.begin(), stays_locks_held_elsewhere.end(), transcript_path) !=
      stays_locks_held_elsewhere.end()) {
    events.push_back("stays-lock-refused:" + transcript_path);
    return tl::unexpected(std::string("another holder kept its lock past 2000 ms"));
  }
  events.push_back("stays-lock:" + transcript_path);
  stays_locks.push_back(transcript_path);
  return {};
}

void TestHost::unlock_stays(const std::string& transcript_path) {
  events.push_back("stays-unlock:" + transcript_path);
  std::erase(stays_locks, transcript_path);
}

// The folder is the path up to and including its last '/'. For a path with no '/', rfind gives
// npos and npos + 1 wraps to 0, so all such paths share the empty folder.
std::vector<std::string> TestHost::transcripts_beside(const std::string& path) const {
  const auto folder = [](std::string_view p) { return p.substr(0, p.rfind('/') + 1); };
  std::vector<std::string> paths;
  for (const auto& [other, text] : files) {
    if (other != path && folder(other) == folder(path) && other.ends_with(".jsonl")) paths.push_back(other);
  }
  return paths;
}

std::size_t TestHost::context_cap() { return cap; }

// Takes the double by value and moves it through with_env, so it works on a temporary chain.
TestHost ctx_with_session_env(TestHost env, std::string session_id) {
  return std::move(env).with_env("RUK_SESSION_ID", std::move(session_id));
}

Runner silent_core() {
  return [](const Args&) -> OptText { return std::string(); };
}

std::string assistant_line(std::string_view text) {
  // The text is JSON-escaped, so quotes and line feeds stay inside the string, and the trailing
  // line feed makes it one JSONL record.
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
         text::json_escape(text) + "\"}]}}\n";
}

std::string assistant_line(std::string_view text, std::string_view uuid) {
  return R"({"type":"assistant","uuid":")" + text::json_escape(uuid) +
         R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + text::json_escape(text) + "\"}]}}\n";
}

// Three records: a user message, an attachment that only mentions compact_boundary in its prose,
// and the system record that carries subtype compact_boundary. The trigger is inserted without
// escaping.
std::string compact_boundary_line(std::string_view trigger) {
  std::string out;
  out += R"({"type":"user","message":{"role":"user","content":"x"}})";
  out += "\n";
  out += R"({"type":"user","attachment":{"type":"hook_success","content":"RCA quoting compact_boundary in prose"}})";
  out += "\n";
  out +=
      R"({"type":"system","subtype":"compact_boundary","content":"Conversation compacted","compactMetadata":{"trigger":")";
  out += trigger;
  out += R"(","preTokens":935190,"durationMs":139528}})";
  out += "\n";
  return out;
}

// Two records, with no line feed after the last. The assistant record has model "<synthetic>",
// error "rate_limit" and isApiErrorMessage true.
std::string session_limit_transcript() {
  return std::string(R"({"type":"user","message":{"role":"user","content":"keep going"}})") + "\n" +
         R"j({"type":"assistant","message":{"model":"<synthetic>","role":"assistant","content":[{"type":"text","text":"You've hit your session limit · resets 7:50pm (America/Los_Angeles)"}]},"error":"rate_limit","isApiErrorMessage":true,"apiErrorStatus":429})j";
}

// whoami --json answers a live, ready "parent". Any call longer than three arguments whose fourth
// is worker-start answers "parent-w4", and everything else answers "".
Runner worker_stub() {
  return [](const Args& args) -> OptText {
    if (args == Args{"whoami", "--json"}) {
      return std::string(R"({"self":{"id":"parent","status":"live_agent","ready":true,"alive":true}})");
    }
    if (args.size() > 3 && args[3] == "worker-start") return std::string("parent-w4");
    return std::string();
  };
}

}  // namespace ckiv::testing
