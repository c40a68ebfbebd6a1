#pragma once
// The shapes in which handlers run the core, over HookHost::run_core, and the
// core commands that more than one handler runs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "hook/host.h"

namespace ckiv::hook {

// Outcome of a checked core command: its output, or a failure text.
using CoreResult = tl::expected<std::string, std::string>;

// Its stdout when it exited 0; absent when not found, not started, non-zero, killed, over the output cap or out
// of time.
OptText run_core(HookHost& host, Args args, OptText stdin_text = std::nullopt, EnvPairs set = {});
// As run_core, with the named variables also removed from the child's environment.
OptText run_core_with_env(HookHost& host, Args args, OptText stdin_text, EnvPairs set,
                          std::vector<std::string> removed);
// A `send` with the body on stdin: the stream holding the reply token (stderr when it is not blank, else stdout),
// whatever the exit status; absent when it could not run to its end or a signal ended it.
OptText run_core_send(HookHost& host, Args args, OptText body);
// No stdin: stdout on exit 0, else a one-line failure text (the core's stderr, trimmed, or why it did not run).
CoreResult try_run_core(HookHost& host, Args args, OptText stdin_text = std::nullopt);
// How much of the core's stderr a failure text quotes.
inline constexpr std::size_t CORE_ERROR_LOG_BYTES = 512;
// The failure text of a command that did not exit 0: the core's stderr quoted and cut, or what ended it.
std::string core_failure_text(const CoreRun& run);

// The adapter string the core keeps under `key`; "" when the core answers nothing.
std::string get_string(HookHost& host, std::string_view key);
// send --from <id> <id> --json-payload <payload> --force-native, the short body on stdin; as try_run_core answers.
CoreResult self_send_control(HookHost& host, std::string_view endpoint_id, std::string_view payload,
                             std::string_view body);

}  // namespace ckiv::hook
