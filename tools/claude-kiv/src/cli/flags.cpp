/*
 * Walks the words once, matching each against the table by name: a switch sets its bool, a value
 * flag takes the next word (after its check, if any), and help words follow the rules. Only after
 * the whole line is read, and only when no help was noted, are the required value flags checked.
 */
#include "cli/flags.h"

#include <algorithm>

namespace ckiv::cli {

tl::expected<FlagsRead, std::string> parse_flags(RunArgs args, std::span<const Flag> flags, FlagRules rules) {
  bool help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    // Matches by exact name through the projection, so a name listed twice in the table resolves
    // to its first entry.
    const auto flag = std::ranges::find(flags, word, &Flag::name);
    if (flag == flags.end()) {
      if (rules.help != HelpWords::Unknown && (word == "-h" || word == "--help")) {
        if (rules.help == HelpWords::Stop) return FlagsRead::HelpAsked;
        help = true;
        continue;
      }
      return tl::unexpected("unknown arg: " + std::string(word));
    }
    if (flag->value == nullptr) {
      if (flag->on != nullptr) *flag->on = true;
      continue;
    }
    if (i + 1 == args.size()) {
      if (rules.at_end == FlagAtEnd::Refused) return tl::unexpected(std::string(word) + " expects a value");
      // With Absent, a value flag given last clears any earlier value, so "--x a --x" leaves x
      // absent rather than "a".
      flag->value->reset();
      continue;
    }
    // The increment consumes the value word, so a value that looks like a flag, such as "--help",
    // is stored and never parsed as one.
    const std::string_view value = args[++i];
    if (flag->check != nullptr) {
      if (auto taken = flag->check(value); !taken) return tl::unexpected(std::move(taken.error()));
    }
    *flag->value = std::string(value);
  }
  // Returned before the required pass, so a noted help never turns into a "missing" error.
  if (help) return FlagsRead::HelpAsked;
  for (const auto& flag : flags) {
    // A required entry with no value pointer is never reported missing, since only value flags are
    // checked here.
    if (flag.required && flag.value != nullptr && !*flag.value) {
      return tl::unexpected("missing " + std::string(flag.name));
    }
  }
  return FlagsRead::Parsed;
}

}  // namespace ckiv::cli
