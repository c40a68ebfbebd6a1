#pragma once
// The "--flag value" command lines of the runner subcommands: every word is
// one of the known flags, each flag takes the next word whatever it looks
// like, and a repeated flag keeps its later value.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ckiv::cli {

// One value per flag, in the order of `flags`; absent when the flag was not given.
using FlagValues = std::vector<std::optional<std::string>>;

// The values, or the error text: "unknown arg: <word>" for a word that is no
// flag (parsing stops there), "<flag> expects a value" for a flag given last.
std::variant<FlagValues, std::string> parse_value_flags(std::span<const std::string_view> args,
                                                        std::span<const std::string_view> flags);

// "missing <flag>" for the first required flag (by index, in order) left absent.
std::optional<std::string> first_missing(const FlagValues& values, std::span<const std::string_view> flags,
                                         std::span<const std::size_t> required);

}  // namespace ckiv::cli
