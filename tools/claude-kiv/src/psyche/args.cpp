/*
 * Reads the three value flags, all of them required, into Args, answering either the parse error
 * or the text for the first missing flag; operator<< prints the record with every field quoted.
 */
#include "psyche/args.h"

#include <array>

#include "cli/value_flags.h"

namespace ckiv::psyche {

std::variant<Args, std::string> Args::parse(std::span<const std::string_view> args) {
  static constexpr std::array<std::string_view, 3> FLAGS{"--id", "--session-id", "--psyche-context-file"};
  // Indexes into FLAGS; because all three are listed, the later *values[i] are reached only when
  // every flag was given.
  static constexpr std::array<std::size_t, 3> REQUIRED{0, 1, 2};
  auto parsed = cli::parse_value_flags(args, FLAGS);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  auto& values = std::get<cli::FlagValues>(parsed);
  if (auto missing = cli::first_missing(values, FLAGS, REQUIRED)) return *missing;
  return Args{*values[0], *values[1], *values[2]};
}

std::ostream& operator<<(std::ostream& out, const Args& args) {
  return out << "Args{id=\"" << args.id << "\", session_id=\"" << args.session_id << "\", psyche_context_file=\""
             << args.psyche_context_file << "\"}";
}

}  // namespace ckiv::psyche
