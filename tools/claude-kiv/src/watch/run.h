#pragma once
// `claude-kiv watch`: heal an endpoint left busy by an interrupt or a session
// limit, pulling once (--once) or until SIGTERM/SIGINT or the session is gone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/io.h"
#include "platform/environment.h"

namespace ckiv::watch {

inline constexpr std::string_view USAGE =
    "claude-kiv watch --id <endpoint> [--once] [--interval <seconds>] [--utc-offset <+HHMM|-HHMM>] "
    "[--config-dir <claude-config-root>] [--now <epoch-seconds>]";

struct WatchArgs {
  std::string id;
  bool once = false;
  std::chrono::seconds interval = std::chrono::seconds(30);
  std::optional<std::int64_t> utc_offset;
  std::optional<std::string> config_dir;
  std::optional<std::int64_t> now;
  bool help = false;
};
// The arguments, or the error text.
tl::expected<WatchArgs, std::string> parse_watch_args(cli::RunArgs args);

// 0: a pull ran (--once), or the loop stopped on a signal or a gone session;
// 1: the --once pull was skipped (no carrier, no transcript, another watcher,
// a failed idle mark); 2: bad arguments.
int run_watch(cli::RunArgs args, cli::FrontIo io, const platform::Environment& env);
int run_watch(cli::RunArgs args, cli::FrontIo io);

}  // namespace ckiv::watch
