/*
 * Holds the single table of subcommand rows and derives everything else from it. Classification
 * looks up a word's kind, operator<< looks up a kind's printed name, and help_text lays out the
 * usage and help columns. Rows are searched front to back, so the first match wins in each
 * direction. Help rows carry no run function.
 */
#include "cli/subcommands.h"

#include <array>
#include <ostream>

#include "digest/command.h"
#include "echo_commune/run.h"
#include "history/history.h"
#include "hook/run.h"
#include "launch/run.h"
#include "post_update/run.h"
#include "psyche/run.h"
#include "translate/translate.h"
#include "watch/run.h"

namespace ckiv::cli {

namespace {

using Kind = Subcommand::Kind;

// Matched in this order; the first equal word decides.
constexpr std::array<SubcommandRow, 11> SUBCOMMANDS = {{
    {"digest", Kind::Digest, "Digest", "digest", "read a session's transcript as input, agent and tool records",
     static_cast<RunFn>(&digest::run_digest)},
    {"echo-commune", Kind::EchoCommune, "EchoCommune", "echo-commune",
     "summarise a session in a one-shot Claude Code turn", static_cast<RunFn>(&echo_commune::run_echo_commune)},
    {"history", Kind::History, "History", "history", "find and stream a session's transcript",
     static_cast<RunFn>(&history::run_history)},
    {"psyche", Kind::Psyche, "Psyche", "psyche", "run one stateless Claude Code turn for an endpoint's mind file",
     static_cast<RunFn>(&psyche::run_psyche)},
    {"post-update", Kind::PostUpdate, "PostUpdate", "post-update", "reconcile the kivc Claude Code plugin after an update",
     static_cast<RunFn>(&post_update::run_post_update)},
    {"translate", Kind::Translate, "Translate", "translate", "turn core events into keystrokes for the session's terminal",
     static_cast<RunFn>(&translate::run_translate)},
    {"hook", Kind::Hook, "Hook", "hook <Event>",
     "Claude Code's hook for <Event>: JSON payload on stdin, answer on stdout; never fails the session",
     static_cast<RunFn>(&hook::run_hook)},
    {"launch", Kind::Launch, "Launch", "launch", "start a named interactive Claude Code session",
     static_cast<RunFn>(&launch::run_launch)},
    {"watch", Kind::Watch, "Watch", "watch --id <id>",
     "mark an endpoint idle again after an interrupt, or a session limit past its reset",
     static_cast<RunFn>(&watch::run_watch)},
    {"-h", Kind::Help, "Help", "-h, --help", "show this help", nullptr},
    {"--help", Kind::Help, "Help", "", "", nullptr},
}};

}  // namespace

// A span over the static array, so it stays valid for the whole run.
std::span<const SubcommandRow> subcommand_table() { return SUBCOMMANDS; }

std::string help_text(std::span<const SubcommandRow> table) {
  std::string text =
      "usage: claude-kiv <subcommand> [arguments]\n"
      "\n"
      "Joins interactive Claude Code sessions to the kiv messaging core.\n"
      "\n"
      "subcommands:\n";
  // Usages are padded to 16 characters; a usage of 16 or more gets a single space. Example:
  // "digest" (6) gets 10 spaces, "watch --id <id>" (15) gets 1.
  constexpr std::size_t COLUMN = 16;
  for (const auto& row : table) {
    // The "--help" row has an empty usage, so Help is listed once, under "-h, --help".
    if (row.usage.empty()) continue;
    text += "  ";
    text += row.usage;
    text.append(row.usage.size() < COLUMN ? COLUMN - row.usage.size() : 1, ' ');
    text += row.help;
    text += '\n';
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Subcommand& sub) {
  // Handled before the search because no row has the Unknown kind, and the word must be shown.
  if (sub.kind == Kind::Unknown) return out << "Unknown(\"" << sub.word << "\")";
  for (const auto& row : SUBCOMMANDS) {
    // The first row with the kind gives the name, so Help prints "Help" from the "-h" row.
    if (row.kind == sub.kind) return out << row.name;
  }
  return out << "Unknown";
}

Subcommand classify_subcommand(const std::optional<std::string_view>& word) {
  if (!word) return {Kind::Help, {}};
  for (const auto& row : SUBCOMMANDS) {
    // No row has an empty word, so an empty argument classifies as Unknown("").
    if (*word == row.word) return {row.kind, {}};
  }
  return {Kind::Unknown, std::string(*word)};
}

}  // namespace ckiv::cli
