/*
 * Assembles the production dependencies for inner turns, and builds and runs their spawn specs.
 * inner_turn_command names plain "claude". run_turn then puts in the resolved path, the prompt as
 * stdin, and the deps' environment, time limit and output cap before calling deps.run.
 */
#include "isolation/runner.h"

#include <filesystem>

#include "isolation/isolation.h"
#include "text/ascii.h"

namespace ckiv::isolation {

TurnDeps production_turn_deps() {
  TurnDeps deps;
  auto cache = probe_cache_path(platform::home_dir(deps.env));
  // The probe lambda captures only the cache path computed from the home directory.
  deps.probe = [cache](const std::string& claude_path) {
    return probe_cli(claude_path, ProbeOptions{platform::Environment{}, platform::run_process, cache});
  };
  if (auto value = deps.env.get("CLAUDE_KIV_TURN_TIMEOUT_S")) {
    auto seconds = text::parse_unsigned<long>(*value);
    // A value that does not parse, is 0, or is over 24 hours leaves the 15-minute default in
    // place.
    if (seconds && *seconds > 0 && *seconds <= 24L * 3600) deps.turn_limit = std::chrono::seconds(*seconds);
  }
  return deps;
}

std::optional<std::string> find_claude(const TurnDeps& deps) {
  return platform::find_on_path("claude", deps.env.get("PATH").value_or(""));
}

platform::SpawnSpec inner_turn_command(std::vector<std::string> args, const std::optional<std::string>& cwd) {
  platform::SpawnSpec spec;
  spec.program = "claude";
  spec.args = std::move(args);
  spec.stdin_text = std::string();
  spec.set = inner_turn_set();
  spec.removed = inner_turn_removed();
  std::error_code ec;
  // A cwd that is absent, not a directory, or fails the check is left unset.
  if (cwd && std::filesystem::is_directory(*cwd, ec)) spec.cwd = *cwd;
  return spec;
}

platform::SpawnResult run_turn(const TurnDeps& deps, platform::SpawnSpec command, std::string path,
                               std::string prompt) {
  // The command's program, stdin, environment and bounds are replaced here, so whatever
  // inner_turn_command set for them does not reach deps.run.
  command.program = std::move(path);
  command.stdin_text = std::move(prompt);
  command.env = deps.env;
  command.limit = deps.turn_limit;
  command.output_cap = deps.output_cap;
  return deps.run(command);
}

std::string ended_text(const platform::SpawnResult& result, const TurnDeps& deps) {
  return platform::ended_text(result, deps.turn_limit, deps.output_cap);
}

}  // namespace ckiv::isolation
