#include "cli/subcommand.h"

namespace ckiv::cli {

std::ostream& operator<<(std::ostream& out, const Subcommand&) { return out; }
Subcommand classify_subcommand(const std::optional<std::string_view>&) { return {}; }

}  // namespace ckiv::cli
