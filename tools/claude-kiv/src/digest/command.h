#pragma once
// `claude-kiv digest`: find a session's transcript, write its digest records
// to standard output, and say loudly when a transcript with entries yields no input.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "cli/io.h"
#include "digest/extract.h"
#include "platform/environment.h"

namespace ckiv::digest {

inline constexpr std::string_view USAGE =
    "claude-kiv digest --session <id> [--config-dir <claude-config-root>] [--in <projects-root-or-logfile>]";

struct Args {
  std::optional<std::string> session;
  std::optional<std::string> in_path;
  std::optional<std::string> config_dir;
  bool operator==(const Args&) const = default;
};
// -h or --help: the front writes the usage line and ends with 0.
struct HelpAsked {};

// The record or HelpAsked; else "unknown arg: <arg>".
tl::expected<std::variant<Args, HelpAsked>, std::string> parse_args(cli::RunArgs args);

// The loud report for a transcript with entries but no input record; absent otherwise.
std::optional<std::string> extraction_report(const ExtractCounts& counts, std::string_view path);

struct DigestDeps {
  platform::Environment env;  // CLAUDE_CONFIG_DIR, HOME and USERPROFILE
};
DigestDeps production_digest_deps();

// 0: records written (a report, if any, on standard error); 1: no transcript
// for the session, a transcript refused, or a read or write failure; 2: bad arguments.
int run_digest(cli::RunArgs args, cli::FrontIo io, const DigestDeps& deps);
int run_digest(cli::RunArgs args, cli::FrontIo io);

}  // namespace ckiv::digest
