#pragma once
// The `launch` front: finds the program on PATH and runs it on this
// terminal with the session's name in its environment, answering its status.

#include <functional>
#include <optional>
#include <string>

#include "cli/io.h"
#include "platform/environment.h"
#include "platform/spawn.h"

namespace ckiv::launch {

struct LaunchDeps {
  platform::Environment env;
  std::function<platform::SpawnResult(const platform::SpawnSpec&)> run = platform::run_process;
  // The project label of the names: the working directory's last component.
  std::function<std::optional<std::string>()> project;
};
LaunchDeps production_launch_deps();

// The program's exit status (128 + the signal when killed); 127 when the
// program is not on PATH, 126 when it cannot be started, 2 for a bad command line.
int run_launch(cli::RunArgs args, cli::FrontIo io, const LaunchDeps& deps);
int run_launch(cli::RunArgs args, cli::FrontIo io);

}  // namespace ckiv::launch
