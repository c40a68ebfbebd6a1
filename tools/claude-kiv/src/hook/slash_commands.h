#pragma once
// The kivc plugin's slash commands: a leading "/kivc:<key>" (or a bare
// "/<key>" of a shipped skill) brings that skill's text from the core into
// the turn; "live" also brings the endpoint roster.

#include <array>
#include <string>
#include <string_view>

#include "hook/host.h"
#include "hook/role_edit.h"

namespace ckiv::hook {

// The plugin's skill keys; plugin/kivc/skills/ ships one folder per key.
inline constexpr std::array<std::string_view, 11> KIVC_SKILLS = {
    "commune", "force-stop", "list-agents", "live", "ready", "role", "send", "setup", "signoff", "subnet", "version"};

struct RoleArgs {
  std::string text;
  RoleEditScope scope = RoleEditScope::RoleOnly;
  bool operator==(const RoleArgs&) const = default;
};

// "" when the prompt is no slash command of the plugin.
std::string skill_key(std::string_view prompt);
RoleArgs role_args(std::string_view prompt);
bool is_live_invocation(std::string_view prompt);

// Which arm of the "live" skill a session gets.
enum class LiveArm { Normal, Hosted };

// The kivc_skill block for the key; "live" is its head, the arm for a hosted
// or a normal session, and its resume tail. "" for an empty key or no text.
std::string skill_body(HookHost& host, std::string_view key, LiveArm arm);
std::string skill_body_unhosted(HookHost& host, std::string_view key);

// "<kivc_live_bringup>\n<roster>\n</kivc_live_bringup>"
std::string roster_block(std::string_view roster);

// The slash-command step of a turn: the role round trip for a bare
// "/kivc:role" of a perched turn, else the skill body. Logs a "/kivc:"
// mention that is no leading command.
std::string slash_command_text(HookHost& host, std::string_view prompt, std::string_view endpoint_id, LiveArm arm);

}  // namespace ckiv::hook
