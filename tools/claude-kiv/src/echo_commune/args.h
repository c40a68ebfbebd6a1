/*
 * Args holds both values as plain strings, compares field by field, and is built through parse,
 * which answers an error string on bad input; USAGE is the line printed after that error.
 */
#pragma once
// The echo-commune command line: --id and --session-id, both required.

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ckiv::echo_commune {

struct Args {
  std::string id;
  std::string session_id;

  bool operator==(const Args&) const = default;
  static tl::expected<Args, std::string> parse(std::span<const std::string_view> args);
};
std::ostream& operator<<(std::ostream& out, const Args& args);

inline constexpr std::string_view USAGE =
    "usage: claude-kiv echo-commune --id <endpoint id> --session-id <session id>"
    "  (a transcript tail on stdin, or none to locate the transcript)";

}  // namespace ckiv::echo_commune
