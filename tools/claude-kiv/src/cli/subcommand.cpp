/*
 * Classifies the first command-line word by exact comparison with a fixed word list. It also
 * prints a Subcommand by its kind's name, adding the word only for Unknown.
 */
#include "cli/subcommand.h"

#include <array>
#include <utility>

namespace ckiv::cli {

namespace {

using Kind = Subcommand::Kind;

// Matched in this order; the first equal word decides.
constexpr std::array<std::pair<std::string_view, Kind>, 10> WORDS = {{
    {"digest", Kind::Digest},
    {"echo-commune", Kind::EchoCommune},
    {"history", Kind::History},
    {"psyche", Kind::Psyche},
    {"post-update", Kind::PostUpdate},
    {"translate", Kind::Translate},
    {"hook", Kind::Hook},
    {"launch", Kind::Launch},
    {"-h", Kind::Help},
    {"--help", Kind::Help},
}};

// The printed name of each kind, used by operator<< below.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Digest: return "Digest";
    case Kind::EchoCommune: return "EchoCommune";
    case Kind::History: return "History";
    case Kind::Psyche: return "Psyche";
    case Kind::PostUpdate: return "PostUpdate";
    case Kind::Translate: return "Translate";
    case Kind::Hook: return "Hook";
    case Kind::Launch: return "Launch";
    case Kind::Help: return "Help";
    case Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Subcommand& sub) {
  out << kind_name(sub.kind);
  // Only Unknown shows its word, matching operator==, which compares words only for Unknown.
  if (sub.kind == Kind::Unknown) out << "(\"" << sub.word << "\")";
  return out;
}

Subcommand classify_subcommand(const std::optional<std::string_view>& word) {
  // No word at all, meaning no arguments, is answered with help.
  if (!word) return {Kind::Help, {}};
  for (const auto& [text, kind] : WORDS) {
    // Comparison is exact and case-sensitive, so "Hook" is Unknown.
    if (*word == text) return {kind, {}};
  }
  // The word is copied out of the view. Example: "Stop" gives Unknown("Stop").
  return {Kind::Unknown, std::string(*word)};
}

}  // namespace ckiv::cli
