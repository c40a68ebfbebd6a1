#pragma once
// Reading a state file under the state root. Every kind is read with the
// bound of what it holds: a larger file is malformed, however it got so, and
// costs no more than its bound to find out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ckiv::core {

// A file that holds one id (a session id, an endpoint id).
inline constexpr std::size_t STATE_ID_MAX_BYTES = 4096;
// A wake directive, from the agent's own text; the wake arm refuses a longer
// one, so what is parked is read back whole.
inline constexpr std::size_t WAKE_DIRECTIVE_MAX_BYTES = std::size_t{64} << 10;
// What a malformed file's diagnostic quotes of it.
inline constexpr std::size_t STATE_QUOTE_BYTES = 64;

// The bound of the file's kind; absent for a kind whose reader bounds it itself.
std::optional<std::size_t> state_read_limit(std::string_view rel_path);

struct StateRead {
  // Decoded (undecodable bytes as U+FFFD); absent when missing, unreadable,
  // not a regular file, blank or over its bound.
  std::optional<std::string> text;
  // Over its bound: what to say, once, without a prefix.
  std::optional<std::string> refusal;
};
StateRead read_state_file(std::string_view state_root, std::string_view rel_path);

}  // namespace ckiv::core
