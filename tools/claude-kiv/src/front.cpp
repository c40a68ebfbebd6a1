#include "front.h"

#include <ostream>

#include "hook/dispatch.h"

namespace ckiv {

int run_front(const std::vector<std::string_view>& args, cli::FrontIo io, std::span<const SubcommandRow> table) {
  if (args.empty()) {
    io.out << help_text(table);
    return 0;
  }
  const std::string_view word = args.front();
  if (const SubcommandRow* row = find_subcommand(word, table)) {
    if (row->run == nullptr) {
      io.out << help_text(table);
      return 0;
    }
    return row->run(cli::RunArgs(args).subspan(1), io);
  }
  // A stale hook configuration runs `claude-kiv <Event>`: stay out of the session's way.
  if (hook::is_cc_hook_event(word)) return 0;
  io.err << "claude-kiv: unknown subcommand \"" << word << "\" (see claude-kiv --help)\n";
  return 2;
}

}  // namespace ckiv
