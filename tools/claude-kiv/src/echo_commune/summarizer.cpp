/*
 * Builds the pieces of the echo-commune summarizer turn from plain inputs. It decides whether
 * stdin already holds the transcript tail and pulls the config directory out of the core's
 * endpoint record. It also trims a tail to whole lines within a byte budget and assembles the
 * prompt, the argument list and the miss marker. The caller feeds the bounded tail into
 * summarizer_prompt and runs the turn with summarizer_argv.
 */
#include "echo_commune/summarizer.h"

#include <nlohmann/json.hpp>

#include "isolation/isolation.h"
#include "text/unicode.h"

namespace ckiv::echo_commune {

std::ostream& operator<<(std::ostream& out, InputSource source) {
  return out << (source == InputSource::FromStdin ? "FromStdin" : "SelfLocate");
}

// Only Unicode whitespace counts as blank: a stdin of nothing but spaces and line feeds selects
// SelfLocate, while any visible character makes stdin the tail as given.
InputSource input_source(std::string_view stdin_text) {
  return text::trim_white_space(stdin_text).empty() ? InputSource::SelfLocate : InputSource::FromStdin;
}

std::optional<std::string> read_env_config_dir(std::string_view record) {
  // With exceptions off, malformed JSON comes back as a discarded value, so a broken record yields
  // nullopt just like a missing key, a non-string value or an empty string.
  auto value = nlohmann::json::parse(record, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto env = value.find("read_env");
  if (env == value.end() || !env->is_object()) return std::nullopt;
  auto dir = env->find("CLAUDE_CONFIG_DIR");
  if (dir == env->end() || !dir->is_string()) return std::nullopt;
  auto text = dir->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Example: a 10-byte text with max 4 searches from index 6. A line feed at index 7 keeps the last
// 2 bytes, and no line feed from index 6 on keeps nothing. A text whose only line feed in that
// window is its last byte also gives an empty tail.
std::string_view tail_bound(std::string_view text, std::size_t max) {
  if (max >= text.size()) return text;
  // A line feed is never inside a multi-byte character, so a bound that
  // falls in one finds the same line feed as the next boundary would.
  auto feed = text.find('\n', text.size() - max);
  if (feed == std::string_view::npos) return {};
  return text.substr(feed + 1);
}

std::string summarizer_prompt(std::string_view id, std::string_view tail) {
  std::string prompt;
  // The reserve covers the tail plus the fixed instructions, so the appends below need not regrow
  // the string.
  prompt.reserve(tail.size() + 1600);
  prompt += "You are the echo-commune summarizer for kiv agent \"";
  prompt += id;
  prompt +=
      "\" — the session below ended without a signoff, and your summary is the context delta that "
      "survives it.\n"
      "The input is the tail of a Claude Code session transcript (JSONL, one event per line).\n"
      "Write a concise commune-style context delta in markdown: current task + status, decisions made, and "
      "immediate next steps. State facts from the transcript only — no speculation, no preamble, no "
      "closing remarks.\n"
      "Do NOT compile a roster of peer agents: name another agent only where the transcript shows a direct "
      "exchange with it. Machine/host/node names (window titles like `agent @ HOST`, CI runner boxes, `kiv "
      "endpoint list` node headers) are computers an agent runs ON, not agents — never list a host as "
      "a peer or an agent.\n"
      "Slice the delta so kiv routes each part to the right durable tier: put everything specific to THIS "
      "project (its task, files, and decisions) inside <project-context>\xE2\x80\xA6</project-context>, and any "
      "cross-project, role, or standing-identity context inside <live-context>\xE2\x80\xA6</live-context>. "
      "Untagged text defaults to the live tier, so tag project-specific detail to keep it out of the durable "
      "identity. Output the sliced delta and nothing else.\n"
      "\n"
      "---- transcript tail ----\n";
  // The tail goes last, after the delimiter line, so the transcript's final line ends the prompt.
  prompt += tail;
  return prompt;
}

// The inner-turn flags are built for the single tool name "Read".
std::vector<std::string> summarizer_flags() { return isolation::inner_turn_flags("Read"); }

// The summarizer flags come first, and each isolation flag chosen by safe_mode_supported is moved
// onto the end in the order it is given.
std::vector<std::string> summarizer_argv(bool safe_mode_supported) {
  auto argv = summarizer_flags();
  for (auto& flag : isolation::isolation_flags(safe_mode_supported)) argv.push_back(std::move(flag));
  return argv;
}

// The session id comes before the endpoint id in the text; the front prints this in place of a
// summary.
std::string locate_miss_marker(std::string_view id, std::string_view session_id) {
  return "(echo-commune: no transcript located for session " + std::string(session_id) + " of " + std::string(id) +
         " — no context delta captured for this reset)";
}

}  // namespace ckiv::echo_commune
