#pragma once
// Which optional flags the installed claude accepts ("--safe-mode",
// "--no-session-persistence"): asked of its --help once per installed binary
// and remembered in a small state file, so a stream of inner turns does not
// pay an extra process each.

#include <functional>
#include <string>

#include "platform/environment.h"
#include "platform/spawn.h"

namespace ckiv::isolation {

using RunProcess = std::function<platform::SpawnResult(const platform::SpawnSpec&)>;

struct ProbeOptions {
  platform::Environment env;
  RunProcess run = platform::run_process;
  std::string cache_path;  // empty: no cache
};

// The cache file under a home directory.
std::string probe_cache_path(const std::string& home);

struct CliOffers {
  bool safe_mode = false;
  bool no_session_persistence = false;
};

// A help that cannot be had (not started, failed, timed out) offers
// nothing: the settings fallback switches hooks off on every version. Only
// a help that ran to a clean end is remembered.
CliOffers probe_cli(const std::string& claude_path, const ProbeOptions& options);

}  // namespace ckiv::isolation
