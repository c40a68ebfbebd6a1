#pragma once
// A child's output stream shown in one report line: its end, bounded, on one line.

#include <cstddef>
#include <string>
#include <string_view>

namespace ckiv::text {

inline constexpr std::size_t STREAM_TAIL_CAP = 500;

// The stream's last `cap` bytes (whole characters) on one line, "…" in front
// when cut, "<EMPTY>" for a blank stream.
std::string stream_tail(std::string_view bytes, std::size_t cap = STREAM_TAIL_CAP);

}  // namespace ckiv::text
