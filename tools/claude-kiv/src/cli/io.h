#pragma once
// The standard streams a subcommand's front works through, so a test can
// hand it string streams.

#include <iosfwd>
#include <span>
#include <string_view>

namespace ckiv::cli {

struct FrontIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The words after the subcommand's own word.
using RunArgs = std::span<const std::string_view>;

}  // namespace ckiv::cli
