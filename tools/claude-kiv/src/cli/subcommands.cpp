#include "cli/subcommands.h"

#include <array>
#include <ostream>

#include "hook/run.h"
#include "translate/translate.h"

namespace ckiv::cli {

namespace {

using Kind = Subcommand::Kind;

// A subcommand whose front is not in this build.
template <const std::string_view& Word>
int not_built(RunArgs, FrontIo io) {
  io.err << "claude-kiv: " << Word << " is not available in this build\n";
  return 1;
}

constexpr std::string_view DIGEST = "digest";
constexpr std::string_view ECHO_COMMUNE = "echo-commune";
constexpr std::string_view HISTORY = "history";
constexpr std::string_view PSYCHE = "psyche";
constexpr std::string_view POST_UPDATE = "post-update";
constexpr std::string_view TRANSLATE = "translate";
constexpr std::string_view LAUNCH = "launch";

// Matched in this order; the first equal word decides.
constexpr std::array<SubcommandRow, 10> SUBCOMMANDS = {{
    {DIGEST, Kind::Digest, "Digest", "digest", "read a session's transcript as input, agent and tool records",
     &not_built<DIGEST>},
    {ECHO_COMMUNE, Kind::EchoCommune, "EchoCommune", "echo-commune",
     "summarise a session in a one-shot Claude Code turn", &not_built<ECHO_COMMUNE>},
    {HISTORY, Kind::History, "History", "history", "find and stream a session's transcript", &not_built<HISTORY>},
    {PSYCHE, Kind::Psyche, "Psyche", "psyche", "run one stateless Claude Code turn for an endpoint's mind file",
     &not_built<PSYCHE>},
    {POST_UPDATE, Kind::PostUpdate, "PostUpdate", "post-update", "reconcile the kivc Claude Code plugin after an update",
     &not_built<POST_UPDATE>},
    {TRANSLATE, Kind::Translate, "Translate", "translate", "turn core events into keystrokes for the session's terminal",
     static_cast<RunFn>(&translate::run_translate)},
    {"hook", Kind::Hook, "Hook", "hook <Event>",
     "Claude Code's hook for <Event>: JSON payload on stdin, answer on stdout; never fails the session",
     static_cast<RunFn>(&hook::run_hook)},
    {LAUNCH, Kind::Launch, "Launch", "launch", "start a named interactive Claude Code session", &not_built<LAUNCH>},
    {"-h", Kind::Help, "Help", "-h, --help", "show this help", nullptr},
    {"--help", Kind::Help, "Help", "", "", nullptr},
}};

}  // namespace

std::span<const SubcommandRow> subcommand_table() { return SUBCOMMANDS; }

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
    text.append(row.usage.size() < COLUMN ? COLUMN - row.usage.size() : 1, ' ');
    text += row.help;
    text += '\n';
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Subcommand& sub) {
  if (sub.kind == Kind::Unknown) return out << "Unknown(\"" << sub.word << "\")";
  for (const auto& row : SUBCOMMANDS) {
    if (row.kind == sub.kind) return out << row.name;
  }
  return out << "Unknown";
}

Subcommand classify_subcommand(const std::optional<std::string_view>& word) {
  if (!word) return {Kind::Help, {}};
  for (const auto& row : SUBCOMMANDS) {
    if (*word == row.word) return {row.kind, {}};
  }
  return {Kind::Unknown, std::string(*word)};
}

}  // namespace ckiv::cli
