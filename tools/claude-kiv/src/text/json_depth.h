#pragma once
// A guard run before a JSON document is built: the nesting depth of outside
// text is bounded first, so a payload of brackets costs one linear pass
// instead of a parser's time and memory.

#include <cstddef>
#include <string_view>

namespace ckiv::text {

// How deep JSON from outside may nest: real hook payloads and core events
// nest a handful of levels.
inline constexpr std::size_t MAX_OUTSIDE_JSON_DEPTH = 64;

// False when some array or object opens more than `limit` levels deep.
// Brackets inside strings do not count; malformed text is left to the parser.
bool json_depth_within(std::string_view json, std::size_t limit);

}  // namespace ckiv::text
