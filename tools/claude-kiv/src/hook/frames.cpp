/*
 * Gives each frame function a fixed answer: rendered frames and integrity notices empty,
 * attributes absent, text returned unchanged.
 */
#include "hook/frames.h"

namespace ckiv::hook {

std::string render_frames(std::string_view) { return {}; }
std::optional<std::string> frame_attr(std::string_view, std::string_view) { return std::nullopt; }
std::string unescape_entities(std::string_view text) { return std::string(text); }
std::string frame_integrity_notice(std::string_view) { return {}; }

}  // namespace ckiv::hook
