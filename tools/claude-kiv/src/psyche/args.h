#pragma once
// The psyche command line: --id, --session-id and --psyche-context-file, all required.

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ckiv::psyche {

struct Args {
  std::string id;
  std::string session_id;
  std::string psyche_context_file;

  bool operator==(const Args&) const = default;
  // The words after the subcommand word; the record or the error text.
  static tl::expected<Args, std::string> parse(std::span<const std::string_view> args);
};
std::ostream& operator<<(std::ostream& out, const Args& args);

inline constexpr std::string_view USAGE =
    "usage: claude-kiv psyche --id <endpoint id> --session-id <session id> --psyche-context-file <mind file>"
    "  (the event on stdin)";

}  // namespace ckiv::psyche
