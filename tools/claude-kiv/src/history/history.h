#pragma once
// `claude-kiv history`: find a session's transcript and copy it to standard
// output byte for byte, streaming, whatever its size.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "cli/io.h"
#include "platform/environment.h"

namespace ckiv::history {

inline constexpr std::string_view USAGE = "claude-kiv history --session <id> [--config-dir <claude-config-root>]";

struct Args {
  std::optional<std::string> session;
  std::optional<std::string> config_dir;
  bool operator==(const Args&) const = default;
};
struct HelpAsked {};

// The record or HelpAsked; else "unknown arg: <arg>".
tl::expected<std::variant<Args, HelpAsked>, std::string> parse_args(cli::RunArgs args);

// A placeholder such as "{CLAUDE_CONFIG_DIR}" (first non-blank character "{") counts as none.
std::optional<std::string> usable_config_dir(const std::optional<std::string>& config_dir);

// The session's transcript under the config dir's projects (a "~" expanded),
// else CLAUDE_CONFIG_DIR's, else ~/.claude's.
std::optional<std::string> locate_history_transcript(std::string_view session_id,
                                                     const std::optional<std::string>& config_dir,
                                                     const std::optional<std::string>& env_config_dir,
                                                     const std::optional<std::string>& home);

struct HistoryDeps {
  platform::Environment env;  // CLAUDE_CONFIG_DIR, HOME and USERPROFILE
};
HistoryDeps production_history_deps();

// 0: the transcript was copied; 1: not found, refused, or a read or write
// failure; 2: bad arguments.
int run_history(cli::RunArgs args, cli::FrontIo io, const HistoryDeps& deps);
int run_history(cli::RunArgs args, cli::FrontIo io);

}  // namespace ckiv::history
