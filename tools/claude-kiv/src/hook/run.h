#pragma once
// The `hook` subcommand's front: the event from the command line, the payload
// from stdin, dispatch through the production host; it never fails the
// Claude Code session.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "cli/io.h"
#include "hook/host.h"
#include "platform/environment.h"
#include "text/json_depth.h"

namespace ckiv::hook {

// Claude Code's payloads are a few KB; a pasted prompt of tens of MB still
// fits. Past this the payload is not read further.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = std::size_t{64} << 20;
// Real payloads nest a handful of levels (tool inputs included).
inline constexpr std::size_t MAX_PAYLOAD_DEPTH = text::MAX_OUTSIDE_JSON_DEPTH;

// What the hook front reaches beyond its streams.
struct HookDeps {
  platform::Environment env;  // KIV_PSYCHE_TURN
  // Shared so that a test can keep the host it handed out.
  std::function<std::shared_ptr<HookHost>(std::ostream& out, std::ostream& err)> make_host;
};

// The process environment and the production host.
HookDeps production_hook_deps();

// `args` are the words after "hook". Always 0.
int run_hook(cli::RunArgs args, cli::FrontIo io, const HookDeps& deps);
int run_hook(cli::RunArgs args, cli::FrontIo io);

}  // namespace ckiv::hook
