#pragma once
// The echo-commune summarizer turn: where the transcript tail comes from,
// how it is bounded to whole lines, the prompt and the read-only arguments,
// and the marker that stands in when no transcript can be found.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ckiv::echo_commune {

enum class InputSource { FromStdin, SelfLocate };
std::ostream& operator<<(std::ostream& out, InputSource source);

// A non-blank stdin is the tail; a blank one asks for the transcript to be found.
InputSource input_source(std::string_view stdin_text);

// read_env.CLAUDE_CONFIG_DIR of the core's endpoint record, when a non-empty string.
std::optional<std::string> read_env_config_dir(std::string_view record);

// The whole lines within the text's last `max` bytes (all of a text no longer than that).
std::string_view tail_bound(std::string_view text, std::size_t max);

std::string summarizer_prompt(std::string_view id, std::string_view tail);

std::vector<std::string> summarizer_flags();
// The summarizer flags then the isolation flags; no print-mode flag, no session.
std::vector<std::string> summarizer_argv(bool safe_mode_supported);

std::string locate_miss_marker(std::string_view id, std::string_view session_id);

}  // namespace ckiv::echo_commune
