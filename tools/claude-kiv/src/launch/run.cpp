/*
 * Runs the launch front. It parses the words into Args, looks the chosen program up on the
 * environment's PATH, and spawns it on this terminal with the display name set as
 * KIV_SESSION_NAME, turning how the child ended into an exit status. Environment, spawner and
 * project label all come through LaunchDeps, so production_launch_deps supplies the live ones
 * while a controlled run passes its own. run_launch hands the work to cli::run_guarded with this
 * file's prefix.
 */
#include "launch/run.h"

#include <cstring>
#include <filesystem>
#include <ostream>

#include "cli/guard.h"
#include "launch/launch.h"

namespace ckiv::launch {

namespace {

constexpr std::string_view PREFIX = "claude-kiv launch: ";

int run(cli::RunArgs words, cli::FrontIo io, const LaunchDeps& deps) {
  const auto parsed = Args::parse(words);
  if (!parsed) {
    io.err << PREFIX << parsed.error() << "\n" << USAGE << "\n";
    return 2;
  }
  const auto& args = *parsed;
  // An unset PATH is searched as an empty one.
  auto program = platform::find_on_path(args.cli, deps.env.get("PATH").value_or(""));
  if (!program) {
    io.err << PREFIX << args.cli << " not found on PATH\n";
    return 127;
  }
  auto project = deps.project();
  platform::SpawnSpec spec;
  spec.program = *program;
  // The project is asked for once, so the argument list and the display name are built from the
  // same reading of the working directory.
  spec.args = claude_argv(args, args.node, project);
  spec.env = deps.env;
  spec.set = {{std::string(KIV_SESSION_NAME), display_name(args.id, args.node, project)}};
  spec.stdio = platform::Stdio::Inherit;
  spec.limit = std::nullopt;
  // Anything still buffered here is written before the child takes over the terminal, so it cannot
  // appear after the child's own output.
  io.out.flush();
  io.err.flush();
  auto result = deps.run(spec);
  switch (result.how) {
    case platform::Ended::Exited: return result.code;
    // Follows the shell convention: a child killed by signal 15 gives 143.
    case platform::Ended::Signaled: return 128 + result.code;
    // Any other end means the program never ran, and result.code then holds the errno of the
    // failed start.
    default:
      io.err << PREFIX << *program << " could not be started: " << std::strerror(result.code) << "\n";
      return 126;
  }
}

}  // namespace

LaunchDeps production_launch_deps() {
  LaunchDeps deps;
  deps.project = []() -> std::optional<std::string> {
    std::error_code ec;
    // The error_code overload does not throw; at "/" the last component is empty, so no label is
    // given.
    auto name = std::filesystem::current_path(ec).filename().string();
    if (ec || name.empty()) return std::nullopt;
    return name;
  };
  return deps;
}

int run_launch(cli::RunArgs args, cli::FrontIo io, const LaunchDeps& deps) {
  return cli::run_guarded(io.err, PREFIX, "", 1, [&] { return run(args, io, deps); });
}

int run_launch(cli::RunArgs args, cli::FrontIo io) { return run_launch(args, io, production_launch_deps()); }

}  // namespace ckiv::launch
