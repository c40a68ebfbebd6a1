#include "cli/front_flags.h"

namespace ckiv::cli {

FlagsOutcome parse_next_word_flags(RunArgs args, std::initializer_list<ValueFlag> flags, std::string& unknown) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const ValueFlag* flag = nullptr;
    for (const auto& candidate : flags) {
      if (candidate.name == arg) flag = &candidate;
    }
    if (flag != nullptr) {
      if (i + 1 < args.size()) {
        *flag->field = std::string(args[++i]);
      } else {
        flag->field->reset();
      }
      continue;
    }
    if (arg == "-h" || arg == "--help") return FlagsOutcome::HelpAsked;
    unknown = std::string(arg);
    return FlagsOutcome::Unknown;
  }
  return FlagsOutcome::Parsed;
}

}  // namespace ckiv::cli
