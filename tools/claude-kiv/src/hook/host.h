#pragma once
// The seam every hook handler works through: the production host runs real
// processes and touches real files; the in-memory TestHost of the test tree
// records what a handler did.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/core_cmd.h"

namespace ckiv {

__extension__ typedef unsigned __int128 u128;

// Decimal rendering of the 128-bit clock (spill file names).
std::string u128_to_string(u128 value);

}  // namespace ckiv

namespace ckiv::hook {

using Args = core::Args;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using OptText = std::optional<std::string>;

// Outcome of `try_run_core`: the command's output, or a failure text.
struct CoreResult {
  bool ok = false;
  std::string text;

  static CoreResult success(std::string out) { return {true, std::move(out)}; }
  static CoreResult failure(std::string err) { return {false, std::move(err)}; }
  bool operator==(const CoreResult&) const = default;
};

// Text read from a byte offset, with the offset that was actually used.
struct ReadFrom {
  std::string text;
  std::uint64_t offset = 0;
  bool operator==(const ReadFrom&) const = default;
};

class HookHost {
 public:
  virtual ~HookHost() = default;

  virtual OptText run_core(const Args& args, const OptText& stdin_text, const EnvPairs& set) = 0;
  virtual OptText run_core_with_env(const Args& args, const OptText& stdin_text, const EnvPairs& set,
                                    const std::vector<std::string>& removed) = 0;
  virtual OptText run_core_send(const Args& args, const OptText& body) = 0;
  virtual CoreResult try_run_core(const Args& args) = 0;
  virtual void emit(const std::string& text) = 0;
  virtual void log(const std::string& line) = 0;
  virtual OptText read_state(const std::string& rel_path) = 0;
  virtual bool write_state(const std::string& rel_path, const std::string& text) = 0;
  virtual std::vector<std::string> park_drain(const std::string& endpoint_id) = 0;
  virtual void park_commit(const std::string& endpoint_id) = 0;
  virtual bool park_pending(const std::string& endpoint_id) = 0;
  virtual bool write_file(const std::string& path, const std::string& text) = 0;
  virtual u128 now() const = 0;
  virtual std::uint32_t pid() = 0;
  virtual std::vector<std::string> prior_spills(const std::string& current_spill) = 0;
  virtual std::optional<ReadFrom> read_from(const std::string& path, std::uint64_t offset) const = 0;
  virtual void sleep_ms(std::uint64_t ms) const = 0;
  virtual void export_env(const std::string& line) = 0;
  virtual OptText env_var(const std::string& name) = 0;
  virtual OptText dispatch_host_pid() = 0;
  virtual OptText claude_ancestor_pid() = 0;
  virtual bool pid_alive(const std::string& pid) = 0;
  virtual std::string home_dir() = 0;
  virtual std::size_t context_cap() = 0;

  // Pushes everything emitted so far out to standard output; true when every
  // byte of it got there. A park is committed only after this answers true.
  virtual bool emit_flushed() { return true; }
  // Gives up a drain that will not be committed (the bodies stay parked), so
  // another hook of the same endpoint may drain them without waiting.
  virtual void park_release(const std::string& endpoint_id) { (void)endpoint_id; }
  // The end-of-turn scan of one endpoint runs alone: the hooks of parallel
  // tool calls would otherwise read the same new lines and send them twice.
  // lock_tag_scan answers false when the lock could not be had in time.
  virtual bool lock_tag_scan(const std::string& endpoint_id) {
    (void)endpoint_id;
    return true;
  }
  virtual void unlock_tag_scan(const std::string& endpoint_id) { (void)endpoint_id; }
};

}  // namespace ckiv::hook
