#pragma once
// The executable's front: the first word picks the subcommand's row and the
// row's front runs with the remaining words.

#include <span>
#include <string_view>
#include <vector>

#include "cli/io.h"
#include "subcommands.h"

namespace ckiv {

// `args` are the words after the program name; answers the exit status.
int run_front(const std::vector<std::string_view>& args, cli::FrontIo io,
              std::span<const SubcommandRow> table = subcommand_table());

}  // namespace ckiv
