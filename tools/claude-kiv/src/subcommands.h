#pragma once
// The one table of subcommands: `--help` and the front's routing both come
// from it, so a new subcommand is one row. It sits at the top, beside main:
// it imports every subcommand, and none imports it.

#include <span>
#include <string>
#include <string_view>

#include "cli/io.h"

namespace ckiv {

// A subcommand's front with its production dependencies; answers the exit status.
using RunFn = int (*)(cli::RunArgs args, cli::FrontIo io);

struct SubcommandRow {
  std::string_view word;
  std::string_view usage;  // left column of --help; empty keeps the row out of it
  std::string_view help;   // one line
  RunFn run;               // null for help, which the front answers itself
};

std::span<const SubcommandRow> subcommand_table();

// The row whose word is exactly `word` (the first such), or null.
const SubcommandRow* find_subcommand(std::string_view word, std::span<const SubcommandRow> table = subcommand_table());

// --help, built from the table.
std::string help_text(std::span<const SubcommandRow> table = subcommand_table());

}  // namespace ckiv
