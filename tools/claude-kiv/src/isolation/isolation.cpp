/*
 * Builds the flag lists and environment changes for the adapter's inner claude turns, and checks
 * help text for a flag that stands on its own.
 */
#include "isolation/isolation.h"

#include <cctype>

namespace ckiv::isolation {

std::vector<std::string> isolation_flags(bool safe_mode_supported) {
  if (safe_mode_supported) return {"--safe-mode"};
  return {"--settings", std::string(FALLBACK_SETTINGS)};
}

std::vector<std::string> inner_turn_flags(std::string_view tools) {
  return {"--model",
          "sonnet",
          "--fallback-model",
          "opus",
          "--effort",
          "medium",
          "--dangerously-skip-permissions",
          "--disable-slash-commands",
          "--tools",
          std::string(tools)};
}

// Sets the guard variable to "1"; inner_turn_removed lists the identity variables for the child to
// drop.
std::vector<std::pair<std::string, std::string>> inner_turn_set() { return {{std::string(GUARD_VAR), "1"}}; }

std::vector<std::string> inner_turn_removed() { return {IDENTITY_VARS.begin(), IDENTITY_VARS.end()}; }

bool help_offers(std::string_view help, std::string_view flag) {
  // A hit counts only when it is bounded on both sides by the text edge or a byte outside letters,
  // digits, '-' and '_'. So "--safe-mode" does not match inside "--safe-mode-x".
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; };
  // Searching resumes one byte past each hit, so a bounded occurrence after an unbounded one is
  // still found.
  for (auto at = help.find(flag); at != std::string_view::npos; at = help.find(flag, at + 1)) {
    bool starts = at == 0 || !word_char(help[at - 1]);
    bool ends = at + flag.size() == help.size() || !word_char(help[at + flag.size()]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace ckiv::isolation
