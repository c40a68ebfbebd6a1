#pragma once
// What the transcript subcommands' fronts share: their flag rules, one-line
// diagnostics, and a body that never lets an exception out.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "cli/flags.h"
#include "cli/guard.h"
#include "cli/io.h"
#include "text/log_quote.h"

namespace ckiv::cli {

// "-h"/"--help" answers the usage at once; a flag with no word after it is
// left absent (a missing --session is reported by `session_args`).
inline constexpr FlagRules SESSION_FLAG_RULES{HelpWords::Stop, FlagAtEnd::Absent};

// The opening both transcript fronts share: a parse error or a missing
// --session is reported with the usage (status 2), help prints the usage
// (status 0); otherwise the parsed record.
template <class Args, class HelpAsked>
std::variant<Args, int> session_args(const tl::expected<std::variant<Args, HelpAsked>, std::string>& parsed,
                                     std::string_view prefix, std::string_view usage, FrontIo io) {
  if (!parsed) {
    io.err << prefix << text::one_line(parsed.error()) << "\nusage: " << usage << "\n";
    return 2;
  }
  if (std::holds_alternative<HelpAsked>(*parsed)) {
    io.out << usage << "\n";
    return 0;
  }
  const auto& args = std::get<Args>(*parsed);
  if (!args.session) {
    io.err << prefix << "missing --session\nusage: " << usage << "\n";
    return 2;
  }
  return args;
}

// Runs the body; an escaping exception becomes one `prefix` line and status 1.
template <class Body>
int run_guarded(std::string_view prefix, FrontIo io, Body body) {
  return run_guarded(io.err, prefix, "", 1, body);
}

}  // namespace ckiv::cli
