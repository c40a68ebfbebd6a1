#pragma once
// One psyche event: a first turn (the mind plus the event), a continue turn
// (the event alone on the resumed session), or a bare acknowledgement when
// there is nothing to say. Pure except for reading the mind file.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/spawn.h"

namespace ckiv::psyche {

inline constexpr std::string_view ACK = "<psyche-ack/>";

struct MindReadError {
  std::string what;  // for a person: the path and the reason
};
// A mind past this is refused: no model reads that much, and the file comes
// from outside.
inline constexpr std::size_t MAX_MIND_BYTES = std::size_t{8} << 20;
// The whole file as UTF-8 text, or why it could not be had (missing,
// unreadable, not a regular file, over MAX_MIND_BYTES, not valid UTF-8).
tl::expected<std::string, MindReadError> read_mind_file(const std::string& path);

// A mind with anything but white space in it starts the session anew.
bool is_first_turn(std::string_view mind);
std::string turn_prompt(std::string_view mind, std::string_view event);

std::vector<std::string> sandbox_flags();
std::vector<std::string> turn_argv(const std::string& session_id, bool is_first, bool safe_mode_supported);

struct Turn {
  std::vector<std::string> cmd;  // claude's arguments, without the program
  std::string prompt;            // for stdin only
  bool is_first = false;
  bool operator==(const Turn&) const = default;
};
struct Ack {
  bool operator==(const Ack&) const = default;
};
using Plan = std::variant<Turn, Ack>;
std::ostream& operator<<(std::ostream& out, const Plan& plan);

Plan plan(const std::string& session_id, std::string_view mind, std::string_view event, bool safe_mode_supported);

// The folder holding the mind file; none for a bare file name.
std::optional<std::string> psyche_cwd(std::string_view mind_path);

// claude (to be resolved on PATH) with these arguments, all streams piped,
// the hook guard set and the identity variables removed, in `cwd` only when
// that is an existing directory.
platform::SpawnSpec turn_command(std::vector<std::string> args, const std::optional<std::string>& cwd);

}  // namespace ckiv::psyche
