/*
 * Reads the two required echo-commune flags into Args and prints an Args as a one-line Args{...}
 * form with both values quoted.
 */
#include "echo_commune/args.h"

#include "cli/flags.h"

namespace ckiv::echo_commune {

tl::expected<Args, std::string> Args::parse(std::span<const std::string_view> args) {
  std::optional<std::string> id, session_id;
  const cli::Flag flags[] = {
      {.name = "--id", .value = &id, .required = true},
      {.name = "--session-id", .value = &session_id, .required = true},
  };
  auto parsed = cli::parse_flags(args, flags);
  if (!parsed) return tl::unexpected(parsed.error());
  // Both flags are marked required, so this relies on a successful parse having set both
  // optionals.
  return Args{*id, *session_id};
}

std::ostream& operator<<(std::ostream& out, const Args& args) {
  return out << "Args{id=\"" << args.id << "\", session_id=\"" << args.session_id << "\"}";
}

}  // namespace ckiv::echo_commune
