#pragma once
// Claude Code's JSON writer escapes a lone UTF-16 surrogate (a text cut
// inside an emoji) as "\ud83d", which a strict reader refuses, taking the
// whole document with it. The repair reads each such escape as U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace ckiv::text {

// The text with every escaped surrogate that is not half of a high-low pair
// written as "\ufffd"; none when there is no such escape. Malformed text is
// left to the parser.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view json);

}  // namespace ckiv::text
