#pragma once
// The core's EVENT frames as the hook reads them, rewritten into context blocks.

#include <optional>
#include <string>
#include <string_view>

namespace ckiv::core {

std::string render_frames(std::string_view text);
std::optional<std::string> frame_attr(std::string_view open_tag, std::string_view name);
std::string unescape_entities(std::string_view text);
std::string frame_integrity_notice(std::string_view fragment);

}  // namespace ckiv::core
