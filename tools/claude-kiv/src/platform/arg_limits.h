#pragma once
// The kernel's bounds on a new program's argument list, checked before a
// spawn: an argument built from outside text can be of any length.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ckiv::platform {

// Linux refuses any single argument of this many bytes or more (NUL included).
inline constexpr std::size_t MAX_ARG_BYTES = std::size_t{32} * 4096;
// The whole list stays well below ARG_MAX (2 MiB at the default stack limit),
// leaving the rest to the environment.
inline constexpr std::size_t MAX_ARGS_TOTAL_BYTES = std::size_t{1} << 20;

// Why the argument list cannot be passed to a new program, or absent when it can.
std::optional<std::string> arg_list_refusal(const std::vector<std::string>& args);

}  // namespace ckiv::platform
