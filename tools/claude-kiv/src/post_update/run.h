#pragma once
// The `post-update` front: registers the nplex marketplace, installs or
// updates the kivc plugin with the preferred command line (and ccs), checks
// Claude Code's registries, and only then prints the verified notice and the
// sentinel. Claude Code's installer, which fetches code from the network and
// runs it, runs only when asked for with --install-claude.

#include <chrono>
#include <functional>

#include "cli/io.h"
#include "platform/environment.h"
#include "platform/spawn.h"

namespace ckiv::post_update {

struct PostUpdateDeps {
  platform::Environment env;
  std::function<platform::SpawnResult(const platform::SpawnSpec&)> run = platform::run_process;
  std::chrono::milliseconds command_limit{std::chrono::minutes(5)};
  std::chrono::milliseconds installer_limit{std::chrono::minutes(10)};
};

inline constexpr std::string_view USAGE = "usage: claude-kiv post-update [--update-context <file>] [--install-claude]";

// 0 when the plugin is reconciled and verified; 1 when any step failed, the
// registries do not confirm it, or Claude Code is missing and not to be
// installed; 2 for a bad command line.
int run_post_update(cli::RunArgs args, cli::FrontIo io, const PostUpdateDeps& deps);
int run_post_update(cli::RunArgs args, cli::FrontIo io);

}  // namespace ckiv::post_update
