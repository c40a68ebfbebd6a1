#pragma once
// The one table of subcommands: the classifier's words, the printed names,
// `--help` and the front's routing all come from it, so a new subcommand is
// one row (and its kind).

#include <span>
#include <string>
#include <string_view>

#include "cli/io.h"
#include "cli/subcommand.h"

namespace ckiv::cli {

// A subcommand's front with its production dependencies; answers the exit status.
using RunFn = int (*)(RunArgs args, FrontIo io);

struct SubcommandRow {
  std::string_view word;
  Subcommand::Kind kind;
  std::string_view name;   // the kind's printed form
  std::string_view usage;  // left column of --help; empty keeps the row out of it
  std::string_view help;   // one line
  RunFn run;               // null for Help, which the front answers itself
};

std::span<const SubcommandRow> subcommand_table();

// --help, built from the table.
std::string help_text(std::span<const SubcommandRow> table = subcommand_table());

}  // namespace ckiv::cli
