#pragma once
// What the inner-turn subcommands (psyche, echo-commune) reach to start
// claude: the environment, process running, the safe-mode probe and the
// bounds of a turn. Tests hand in fakes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "isolation/probe.h"
#include "platform/environment.h"
#include "platform/spawn.h"

namespace ckiv::isolation {

struct TurnDeps {
  platform::Environment env;  // this process's; the child's base
  RunProcess run = platform::run_process;
  std::function<CliOffers(const std::string& claude_path)> probe;
  std::chrono::milliseconds turn_limit{std::chrono::minutes(15)};
  std::size_t output_cap = 16u << 20;
};

// The live environment, the cached probe under the home directory, and a
// turn limit of CLAUDE_KIV_TURN_TIMEOUT_S seconds (default 900).
TurnDeps production_turn_deps();

// "claude" on the environment's PATH, as a path.
std::optional<std::string> find_claude(const TurnDeps& deps);

// An inner turn, not yet started: "claude" with these arguments, streams
// piped, the hook guard set and the identity variables removed, in `cwd`
// only when that is an existing directory.
platform::SpawnSpec inner_turn_command(std::vector<std::string> args, const std::optional<std::string>& cwd);

// Runs the command as claude at `path` with the prompt on stdin, over the
// deps' environment and within their limits.
platform::SpawnResult run_turn(const TurnDeps& deps, platform::SpawnSpec command, std::string path, std::string prompt);

// How the turn ended, for a person (platform::ended_text under the deps' bounds).
std::string ended_text(const platform::SpawnResult& result, const TurnDeps& deps);

}  // namespace ckiv::isolation
