#pragma once
// The executable's front: the first word picks the subcommand; `hook` reads
// the payload and dispatches it without ever failing the Claude Code session.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/io.h"
#include "hook/host.h"

namespace ckiv::cli {


// What the hook front reaches beyond its streams.
struct HookDeps {
  std::function<std::optional<std::string>(const char* name)> env;
  // Shared so that a test can keep the host it handed out.
  std::function<std::shared_ptr<hook::HookHost>(std::ostream& out, std::ostream& err)> make_host;
};

// The process environment and the production host.
HookDeps production_hook_deps();

// `args` are the words after the program name; answers the exit status.
int run_front(const std::vector<std::string_view>& args, FrontIo io, const HookDeps& deps);
int run_front(const std::vector<std::string_view>& args, FrontIo io);

// The `hook` subcommand; `args` are the words after "hook". Always 0.
int run_hook(const std::vector<std::string_view>& args, FrontIo io, const HookDeps& deps);

extern const std::string_view HELP_TEXT;

}  // namespace ckiv::cli
