#pragma once
// The hook's host over real processes and files: the core is the `kiv`
// program on PATH, state lives under <home>/.kiv-claude/, answers go to the
// given output stream and diagnostics to the error stream, one line each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_runner.h"
#include "hook/host.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/proc_table.h"
#include "platform/spawn.h"

namespace ckiv::hook {

// A core command that has not exited by then is killed: a hung core must not
// hold the Claude Code session.
inline constexpr std::chrono::milliseconds CORE_TIME_LIMIT{10000};
// All core commands of one hook run together get no more than this: a hung
// core costs the session one budget, not one limit per command, and stays
// well inside Claude Code's own hook timeout.
inline constexpr std::chrono::milliseconds CORE_RUN_BUDGET{25000};
using core::CORE_OUTPUT_CAP;
// How long a drain waits for another hook that is delivering the same park.
// Past it the drain takes nothing: the other hook delivers those bodies, and
// whatever it does not commit stays parked for the next drain.
inline constexpr std::chrono::milliseconds PARK_LOCK_WAIT{3000};
// A scan that cannot have its endpoint's lock by then stands down: the
// holder, or the next scan, sends what it would have.
inline constexpr std::chrono::milliseconds TAG_SCAN_LOCK_WAIT{5000};
// A gate update holds its lock for a read and a small write; a hook that
// cannot have it by then updates the gate unlocked rather than not at all.
inline constexpr std::chrono::milliseconds GATE_LOCK_WAIT{2000};
// The stays of a transcript are held for a read and a small write.
inline constexpr std::chrono::milliseconds STAYS_LOCK_WAIT{2000};

// Spill files one hook run may write in all: a flooding core must not fill
// the disk under ~/.claude. As much as the largest payload the hook reads,
// so a parked message of that size is still delivered whole.
inline constexpr std::size_t SPILL_RUN_BUDGET = std::size_t{64} << 20;

// What a delivery needs besides its parked bodies (frame wrappers, notices,
// polled frames); the bodies of one drain get the rest of the spill budget.
inline constexpr std::size_t PARK_DELIVERY_HEADROOM = std::size_t{1} << 20;
// What is read of a body too large to deliver: enough for its opening tag.
inline constexpr std::size_t PARK_HEAD_BYTES = 4096;

struct ProductionOptions {
  std::string core_program = std::string(core::CORE_PROGRAM);  // a bare name is looked up on PATH once
  std::chrono::milliseconds core_limit = CORE_TIME_LIMIT;
  std::size_t core_output_cap = CORE_OUTPUT_CAP;
  platform::Environment env;  // the process environment unless fixed
  std::chrono::milliseconds core_budget = CORE_RUN_BUDGET;
  std::chrono::milliseconds park_lock_wait = PARK_LOCK_WAIT;
  std::chrono::milliseconds scan_lock_wait = TAG_SCAN_LOCK_WAIT;
  std::chrono::milliseconds gate_lock_wait = GATE_LOCK_WAIT;
  std::chrono::milliseconds stays_lock_wait = STAYS_LOCK_WAIT;
  // The answer goes nowhere (stdout was closed or is /dev/null): nothing is
  // drained, so nothing is committed that was never delivered.
  bool answer_discarded = false;
  std::size_t spill_budget = SPILL_RUN_BUDGET;
};

// The rules the host applies but does not own, handed in (see hook_policy()).
struct HostPolicy {
  // The byte limit for context given to Claude Code.
  std::size_t context_cap = 0;
  // The session stem of a spill file's name; absent for any other name.
  std::function<std::optional<std::string>(std::string_view file_name)> spill_stem;
  // How far up the parent chain a Claude Code process is looked for.
  std::size_t ancestry_walk_limit = 0;
  // The nearest Claude Code process in the parent chain that starts at `start_pid`.
  std::function<std::optional<std::uint32_t>(const std::vector<platform::ProcRow>& rows, std::uint32_t start_pid)>
      find_claude;
  // The process id a pid text names.
  std::function<std::optional<std::uint32_t>(std::string_view text)> parse_pid;
  // Whether the pid text names a live Claude Code process among the rows.
  std::function<bool(const std::vector<platform::ProcRow>& rows, std::string_view pid_text)> is_live_claude;
};

class ProductionHost final : public HookHost {
 public:
  ProductionHost(std::ostream& out, std::ostream& err, HostPolicy policy, ProductionOptions options = {});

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
  std::optional<std::uint64_t> read_lines_backward(const std::string& path, const LineVisitor& visit) const override;
  bool emit_flushed() override;
  void park_release(const std::string& endpoint_id) override;
  tl::expected<void, std::string> lock_tag_scan(const std::string& endpoint_id) override;
  void unlock_tag_scan(const std::string& endpoint_id) override;
  tl::expected<void, std::string> lock_stays(const std::string& transcript_path) override;
  void unlock_stays(const std::string& transcript_path) override;
  std::vector<std::string> transcripts_beside(const std::string& path) const override;
  bool lock_gate(const std::string& endpoint_id) override;
  void unlock_gate(const std::string& endpoint_id) override;

 private:
  // One endpoint's drained park files, locked from the drain to the commit.
  struct ParkHold {
    std::optional<platform::FileLock> lock;
    std::vector<std::string> names;
    // Of the names, those answered by a notice and moved aside at the commit: what is wrong with each.
    std::map<std::string, std::string> set_aside;
  };

  std::optional<std::string> park_dir(const std::string& endpoint_id);
  void set_aside(const std::string& dir, const std::string& name, const std::string& endpoint_id,
                 const std::string& wrong);

  std::ostream& out_;
  std::ostream& err_;
  HostPolicy policy_;
  ProductionOptions options_;
  core::CoreRunner core_;
  bool core_missing_logged_ = false;
  std::optional<OptText> claude_ancestor_;  // walked on first use
  std::chrono::steady_clock::time_point core_deadline_;
  std::map<std::string, ParkHold> drained_;                // endpoint -> park files answered
  std::map<std::string, platform::FileLock> scan_locks_;   // endpoint -> its held scan lock
  std::map<std::string, platform::FileLock> gate_locks_;   // endpoint -> its held gate lock
  std::map<std::string, platform::FileLock> stays_locks_;  // transcript -> the held lock of its stays
  mutable std::uint64_t last_now_ = 0;
  std::size_t spilled_ = 0;               // bytes of spill files written by this run
  std::set<std::string> said_malformed_;  // state files this run said are malformed
};

}  // namespace ckiv::hook
