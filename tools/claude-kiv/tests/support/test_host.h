#pragma once
// The in-memory HookHost: scripted core answers, maps for files and state,
// fixed process facts, and a record of everything a handler did.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hook/host.h"

namespace ckiv::testing {

using hook::Args;
using hook::CoreCall;
using hook::CoreEnd;
using hook::CoreRun;
using hook::EnvPairs;
using hook::OptText;
using hook::ReadFrom;

// A scripted core: its stdout for the args (it exited 0), or absent as a core that is not there.
using Runner = std::function<OptText(const Args&)>;

// Thrown by the double at its kill point: the handler stops dead there, as a
// hook does under kill -9, leaving what it wrote so far.
struct Killed {};

struct EnvCall {
  std::string line;
  EnvPairs set;
  std::vector<std::string> removed;
};

class TestHost final : public hook::HookHost {
 public:
  explicit TestHost(Runner stub);
  TestHost(TestHost&&) = default;
  TestHost& operator=(TestHost&&) = default;

  // Builders: chain on a fresh double, e.g. TestHost(stub).with_env(...).with_state(...).
  TestHost with_send_runner(Runner stub) &&;
  TestHost with_state(std::string path, std::string text) &&;
  TestHost with_dispatch_host_pid(std::string pid) &&;
  TestHost with_claude_ancestor_pid(std::string pid) &&;
  TestHost with_park(std::vector<std::string> envelopes) &&;
  TestHost with_prior_spills(std::vector<std::string> paths) &&;
  TestHost with_dead_pid(std::string pid) &&;
  TestHost with_failing_writes() &&;
  TestHost with_failing_state_writes() &&;
  TestHost with_file_after_sleep(std::string path, std::string text) &&;
  TestHost with_env(std::string name, std::string value) &&;
  TestHost with_file(std::string path, std::string text) &&;
  // The core refuses the calls whose line begins with `prefix`: exit status 1, `text` on stderr.
  TestHost with_refusal_of(std::string prefix, std::string text) &&;
  // The calls whose line begins with `prefix` end as `run`, without asking the runners.
  TestHost with_run_of(std::string prefix, CoreRun run) &&;
  // Stdout refuses the answer: emit_flushed answers false.
  TestHost with_failing_output() &&;
  // An envelope that translate parks right after the next drain.
  TestHost with_park_arrival(std::string envelope) &&;

  // Queries.
  std::vector<std::string> call_lines() const;
  std::string out() const;
  std::optional<std::size_t> event_index(std::string_view needle) const;
  std::optional<std::pair<EnvPairs, std::vector<std::string>>> env_call(std::string_view line) const;
  std::optional<std::string> stdin_of(std::string_view line) const;

  // HookHost.
  CoreRun run_core(const CoreCall& call) override;
  void emit(const std::string& text) override;
  void log(const std::string& line) override;
  OptText read_state(const std::string& rel_path) override;
  tl::expected<OptText, std::string> read_state_within(const std::string& rel_path, std::size_t max_bytes) override;
  bool write_state(const std::string& rel_path, const std::string& text) override;
  std::vector<std::string> park_drain(const std::string& endpoint_id) override;
  void park_commit(const std::string& endpoint_id) override;
  bool park_pending(const std::string& endpoint_id) override;
  bool write_file(const std::string& path, const std::string& text) override;
  std::uint64_t now() const override;
  std::uint32_t pid() override;
  std::vector<std::string> prior_spills(const std::string& current_spill) override;
  std::optional<ReadFrom> read_from(const std::string& path, std::uint64_t offset) const override;
  std::optional<ReadFrom> read_from_within(const std::string& path, std::uint64_t offset,
                                           std::size_t max_bytes) const override;
  void sleep_ms(std::uint64_t ms) const override;
  void export_env(const std::string& line) override;
  OptText env_var(const std::string& name) override;
  OptText dispatch_host_pid() override;
  OptText claude_ancestor_pid() override;
  bool pid_alive(const std::string& pid) override;
  std::string home_dir() override;
  OptText working_dir() override;
  std::size_t context_cap() override;
  std::optional<std::uint64_t> read_lines_backward(const std::string& path,
                                                   const hook::LineVisitor& visit) const override;
  bool emit_flushed() override;
  void park_release(const std::string& endpoint_id) override;
  tl::expected<void, std::string> lock_tag_scan(const std::string& endpoint_id) override;
  void unlock_tag_scan(const std::string& endpoint_id) override;
  bool lock_gate(const std::string& endpoint_id) override;
  void unlock_gate(const std::string& endpoint_id) override;
  tl::expected<void, std::string> lock_stays(const std::string& transcript_path) override;
  void unlock_stays(const std::string& transcript_path) override;
  std::vector<std::string> transcripts_beside(const std::string& path) const override;

  // Scripted answers: the first run whose prefix begins the call's line, else the send runner for a `send`
  // when there is one, else the runner.
  Runner runner;
  std::optional<Runner> send_runner;
  std::vector<std::pair<std::string, CoreRun>> runs_of;  // line prefix -> how the call ends
  OptText dispatch_pid = std::string("4242");
  OptText ancestor_pid;
  std::vector<std::string> dead_pids;
  std::size_t cap = 9000;
  OptText cwd;  // the process's own working directory unless changed
  bool fail_writes = false;
  bool fail_state_writes = false;              // write_state answers false and stores nothing
  std::vector<std::string> unwritable_states;  // write_state answers false for these paths
  // path -> why read_state_within cannot have it, until write_state replaces it
  std::map<std::string, std::string> unreadable_states;
  bool fail_output = false;                             // emit_flushed answers false
  std::vector<std::string> scan_locks_held_elsewhere;   // lock_tag_scan refuses these
  std::vector<std::string> stays_locks_held_elsewhere;  // lock_stays refuses these transcripts
  // Kill points, counted from 0: before and after every core command (after
  // it answered) and every state write. The one numbered kill_at throws Killed.
  std::optional<std::size_t> kill_at;
  std::size_t kill_points = 0;

  // Stored contents.
  std::map<std::string, std::string> state;
  std::vector<std::string> park;
  std::vector<std::string> park_arrivals;  // parked right after the next drain
  std::size_t park_held = 0;               // envelopes the last drain answered
  std::vector<std::string> prior_spill_paths;
  std::map<std::string, std::string> files;
  mutable std::map<std::string, std::string> live_files;
  mutable std::deque<std::pair<std::string, std::string>> file_steps;
  std::map<std::string, std::string> env;
  mutable std::uint64_t clock = 1000;
  mutable std::size_t sleeps = 0;          // sleep_ms calls
  mutable std::size_t forward_reads = 0;   // read_from and read_from_within calls
  mutable std::size_t largest_read = 0;    // bytes of the largest of them
  mutable std::size_t backward_reads = 0;  // read_lines_backward calls

  // Records, in call order.
  std::vector<Args> calls;
  std::vector<OptText> stdins;
  std::vector<EnvCall> env_calls;
  std::vector<std::string> events;
  std::vector<std::string> outputs;
  std::vector<std::string> logs;
  std::vector<std::string> env_lines;
  std::vector<std::pair<std::string, std::string>> state_writes;
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> drained;
  std::vector<std::string> committed;
  std::vector<std::string> released;
  std::vector<std::string> scan_locks;   // endpoints whose scan lock is held now
  std::vector<std::string> gate_locks;   // endpoints whose gate lock is held now
  std::vector<std::string> stays_locks;  // transcripts whose stays lock is held now
  std::size_t gate_locks_taken = 0;

 private:
  void kill_point();
  // The current text of a file: live_files first, then files.
  const std::string* file_text(const std::string& path) const;
};

// The double with RUK_SESSION_ID set to the session id.
TestHost ctx_with_session_env(TestHost env, std::string session_id);

// A runner that answers "" to everything.
Runner silent_core();

std::string join_args(const Args& args);

// Transcript fixtures.
std::string assistant_line(std::string_view text);
// The same record under its own uuid, as Claude Code writes it.
std::string assistant_line(std::string_view text, std::string_view uuid);
std::string compact_boundary_line(std::string_view trigger);
std::string session_limit_transcript();

// whoami --json answers a live "parent" agent; worker-start answers "parent-w4".
Runner worker_stub();

}  // namespace ckiv::testing
