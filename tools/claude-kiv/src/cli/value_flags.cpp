/*
 * Parses runner command lines in which every word is a known flag followed by its value, and
 * reports the first required flag left out. Values are stored by flag index, so callers read them
 * back in the order of their flag list.
 */
#include "cli/value_flags.h"

#include <algorithm>

namespace ckiv::cli {

std::variant<FlagValues, std::string> parse_value_flags(std::span<const std::string_view> args,
                                                        std::span<const std::string_view> flags) {
  FlagValues values(flags.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A linear search over the known flags; a word that is not one of them stops parsing at once.
    auto found = std::find(flags.begin(), flags.end(), args[i]);
    if (found == flags.end()) return "unknown arg: " + std::string(args[i]);
    if (i + 1 == args.size()) return std::string(args[i]) + " expects a value";
    // The ++i consumes the value word, whatever it looks like. A repeated flag overwrites:
    // {"--id","a","--id","b"} leaves "b".
    values[static_cast<std::size_t>(found - flags.begin())] = std::string(args[++i]);
  }
  return values;
}

std::optional<std::string> first_missing(const FlagValues& values, std::span<const std::string_view> flags,
                                         std::span<const std::size_t> required) {
  for (auto index : required) {
    // Each required entry is an index into both values and flags, so it must be below
    // flags.size().
    if (!values[index]) return "missing " + std::string(flags[index]);
  }
  return std::nullopt;
}

}  // namespace ckiv::cli
