#pragma once
// The one command-line flag parser: each subcommand gives a table of its
// flags (a value or a switch, required or not) and the parser reads the
// words after the subcommand's own against it. A value flag takes the next
// word whatever it looks like, and a repeated flag keeps its later value.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/io.h"

namespace ckiv::cli {

struct Flag {
  std::string_view name;
  std::optional<std::string>* value = nullptr;  // a flag that takes the next word
  bool* on = nullptr;                           // a switch, set when given
  bool required = false;
  // Whether the value is taken, else why not; asked as the word is read, so the line's first fault is named.
  tl::expected<void, std::string> (*check)(std::string_view word) = nullptr;
};

// What "-h" and "--help" are: unknown words, help that ends the parse at
// once, or help noted while the rest is still read (and still checked).
enum class HelpWords { Unknown, Stop, Noted };
// A value flag given last: an error, or its value left absent.
enum class FlagAtEnd { Refused, Absent };

struct FlagRules {
  HelpWords help = HelpWords::Unknown;
  FlagAtEnd at_end = FlagAtEnd::Refused;
};

enum class FlagsRead { Parsed, HelpAsked };

// The outcome, or the error text: "unknown arg: <word>" for a word that is no
// flag (parsing stops there), "<flag> expects a value" for a value flag given
// last, a refusal, or "missing <flag>" for the first required flag (in table
// order) left absent, which is not asked once help was.
tl::expected<FlagsRead, std::string> parse_flags(RunArgs args, std::span<const Flag> flags, FlagRules rules = {});

}  // namespace ckiv::cli
