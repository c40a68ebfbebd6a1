#pragma once
// A named interactive Claude Code session for one endpoint: the arguments,
// the display name people read (also handed to the session as
// KIV_SESSION_NAME) and the remote-control name machines use.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ckiv::launch {

inline constexpr std::string_view KIV_SESSION_NAME = "KIV_SESSION_NAME";

struct Args {
  std::string id;
  std::string cli = "claude";
  std::optional<std::string> resume;
  std::optional<std::string> node;  // trimmed; none when blank or the unfilled "{node}"

  bool operator==(const Args&) const = default;
  static tl::expected<Args, std::string> parse(std::span<const std::string_view> args);
};
std::ostream& operator<<(std::ostream& out, const Args& args);

inline constexpr std::string_view USAGE =
    "usage: claude-kiv launch --id <endpoint id> [--cli <program>] [--resume <session id>] [--node <label>]";

std::string display_name(std::string_view id, const std::optional<std::string>& node,
                         const std::optional<std::string>& project);
std::string remote_control_name(std::string_view id, const std::optional<std::string>& node,
                                const std::optional<std::string>& project);
// ASCII letters, digits, '-' and '_'; each run of anything else one '_';
// no '_' at either end; none when nothing is left.
std::optional<std::string> rc_project_token(std::string_view project);

std::vector<std::string> claude_argv(const Args& args, const std::optional<std::string>& node,
                                     const std::optional<std::string>& project);

}  // namespace ckiv::launch
