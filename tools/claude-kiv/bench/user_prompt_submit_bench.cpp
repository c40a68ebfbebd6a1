// The cost of one ordinary UserPromptSubmit with custody proven, against a
// core that answers at once (/bin/true): the handler spawns busy and poll and
// nothing else, so its own work is its time minus two such spawns. The time
// shown is the handler's; own_work_ms is the figure to hold under 3 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hook/events/handlers.h"
#include "hook/host_policy.h"
#include "hook/production_host.h"
#include "platform/files.h"
#include "platform/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every spawn, the host's and the bare ones, runs this program, which exits at once, so a spawn
// costs little more than creating the process.
constexpr const char* CORE = "/bin/true";

// A temporary HOME holding the session-id file for endpoint ep-bench; platform_ok stays false if
// mkdtemp or the write fails, and the benchmark then skips.
struct World {
  World() {
    std::string dir = (std::filesystem::temp_directory_path() / "claude-kiv-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return;
    home = dir;
    platform_ok =
        ckiv::platform::write_file_atomic(home + "/.kiv-claude/state/session/ep-bench.sid", "s-bench").has_value();
  }
  ~World() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  // KIV_ENDPOINT_ID matches the session-id file name written above, and CLAUDE_PID is this
  // process's own pid.
  ckiv::platform::Environment env() const {
    return ckiv::platform::Environment(
        {"HOME=" + home, "PATH=/usr/bin:/bin", "KIV_ENDPOINT_ID=ep-bench", "CLAUDE_PID=" + std::to_string(::getpid())});
  }
  std::string home;
  bool platform_ok = false;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_user_prompt_submit_own_work(benchmark::State& state) {
  World world;
  if (!world.platform_ok) {
    state.SkipWithError("cannot set up a HOME");
    return;
  }
  const auto env = world.env();
  const ckiv::hook::Payload payload = {{"hook_event_name", "UserPromptSubmit"},
                                       {"session_id", "s-bench"},
                                       {"prompt", "please look at the failing test and fix it"}};
  ckiv::platform::SpawnSpec spawn;
  spawn.program = CORE;
  spawn.env = env;
  // Running totals across iterations, turned into per-iteration averages once the loop ends.
  double handler = 0;
  double spawns = 0;
  for (auto _ : state) {
    std::ostringstream out;
    std::ostringstream err;
    const auto start = Clock::now();
    {
      ckiv::hook::ProductionHost host(
          out, err, ckiv::hook::hook_policy(),
          ckiv::hook::ProductionOptions{CORE, ckiv::hook::CORE_TIME_LIMIT, ckiv::hook::CORE_OUTPUT_CAP, env});
      ckiv::hook::on_user_prompt_submit(host, payload);
      host.emit_flushed();
    }
    const double ran = seconds_since(start);
    // The two bare spawns run after the handler is timed, with the same program and environment,
    // and they stay out of the reported time.
    const auto bare = Clock::now();
    benchmark::DoNotOptimize(ckiv::platform::run_process(spawn));
    benchmark::DoNotOptimize(ckiv::platform::run_process(spawn));
    const double spawned = seconds_since(bare);
    handler += ran;
    spawns += spawned;
    // With UseManualTime, only this figure is what the library reports per iteration.
    state.SetIterationTime(ran);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["handler_ms"] = handler / n * 1e3;
  state.counters["two_spawns_ms"] = spawns / n * 1e3;
  // Example: a handler averaging 10 ms and two spawns averaging 8 ms give own_work_ms = (10 - 8) =
  // 2 ms.
  state.counters["own_work_ms"] = (handler - spawns) / n * 1e3;
}
BENCHMARK(BM_user_prompt_submit_own_work)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
