/*
 * Maps each subcommand's first word to its usage, one-line help and run function. The static_cast
 * to RunFn picks one of the overloaded run functions. find_subcommand returns the first row whose
 * word equals the given one, or null. help_text lists the rows that have a usage. The "-h" and
 * "--help" rows carry no run function, and "--help" has an empty usage, so "-h"'s row stands for
 * both in the help.
 */
#include "subcommands.h"

#include <array>

#include "digest/command.h"
#include "echo_commune/run.h"
#include "history/history.h"
#include "hook/run.h"
#include "launch/run.h"
#include "post_update/run.h"
#include "psyche/run.h"
#include "translate/translate.h"
#include "watch/run.h"

namespace ckiv {

namespace {

// Matched in this order; the first equal word decides.
constexpr std::array<SubcommandRow, 11> SUBCOMMANDS = {{
    {"digest", "digest", "read a session's transcript as input, agent and tool records",
     static_cast<RunFn>(&digest::run_digest)},
    {"echo-commune", "echo-commune", "summarise a session in a one-shot Claude Code turn",
     static_cast<RunFn>(&echo_commune::run_echo_commune)},
    {"history", "history", "find and stream a session's transcript", static_cast<RunFn>(&history::run_history)},
    {"psyche", "psyche", "run one stateless Claude Code turn for an endpoint's mind file",
     static_cast<RunFn>(&psyche::run_psyche)},
    {"post-update", "post-update", "reconcile the kivc Claude Code plugin after an update",
     static_cast<RunFn>(&post_update::run_post_update)},
    {"translate", "translate", "turn core events into keystrokes for the session's terminal",
     static_cast<RunFn>(&translate::run_translate)},
    {"hook", "hook <Event>",
     "Claude Code's hook for <Event>: JSON payload on stdin, answer on stdout; never fails the session",
     static_cast<RunFn>(&hook::run_hook)},
    {"launch", "launch", "start a named interactive Claude Code session", static_cast<RunFn>(&launch::run_launch)},
    {"watch", "watch --id <id>", "mark an endpoint idle again after an interrupt, or a session limit past its reset",
     static_cast<RunFn>(&watch::run_watch)},
    {"-h", "-h, --help", "show this help", nullptr},
    {"--help", "", "", nullptr},
}};

}  // namespace

std::span<const SubcommandRow> subcommand_table() { return SUBCOMMANDS; }

const SubcommandRow* find_subcommand(std::string_view word, std::span<const SubcommandRow> table) {
  // On duplicate words the earlier row wins.
  for (const auto& row : table) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

std::string help_text(std::span<const SubcommandRow> table) {
  std::string text =
      "usage: claude-kiv <subcommand> [arguments]\n"
      "\n"
      "Joins interactive Claude Code sessions to the kiv messaging core.\n"
      "\n"
      "subcommands:\n";
  constexpr std::size_t COLUMN = 16;
  for (const auto& row : table) {
    if (row.usage.empty()) continue;
    text += "  ";
    text += row.usage;
    // Pads usage out to column 16 and puts one space after a longer usage; "digest" gets 10
    // spaces, and "watch --id <id>" (15 characters) gets 1.
    text.append(row.usage.size() < COLUMN ? COLUMN - row.usage.size() : 1, ' ');
    text += row.help;
    text += '\n';
  }
  return text;
}

}  // namespace ckiv
