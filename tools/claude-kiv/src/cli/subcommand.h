#pragma once
// Classifying the first command-line word into a subcommand.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace ckiv::cli {

struct Subcommand {
  enum class Kind { Digest, EchoCommune, History, Psyche, PostUpdate, Translate, Hook, Launch, Watch, Help, Unknown };
  Kind kind = Kind::Help;
  std::string word;  // the unrecognised word, for Unknown only
  // Only an Unknown's word takes part; a stray word on another kind does not.
  bool operator==(const Subcommand& other) const {
    return kind == other.kind && (kind != Kind::Unknown || word == other.word);
  }
};
std::ostream& operator<<(std::ostream& out, const Subcommand& sub);

Subcommand classify_subcommand(const std::optional<std::string_view>& word);

}  // namespace ckiv::cli
