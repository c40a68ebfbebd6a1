#pragma once
// The decisions, command lines, registry readers and notices of reconciling
// the kivc plugin with Claude Code after an update. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ckiv::post_update {

inline constexpr std::string_view PLUGIN_REF = "kivc@nplex";
inline constexpr std::string_view MARKETPLACE_NAME = "nplex";
inline constexpr std::string_view MARKETPLACE_REPO = "Talvex/nplex";
inline constexpr std::string_view SENTINEL = "!!update-message!!";

// "claude" when found, else "ccs" when found, else none.
std::optional<std::string> cli_preference(bool claude_found, bool ccs_found);
bool needs_claude_install(bool claude_found, bool ccs_found);
bool ccs_followup_needed(std::string_view preferred, bool ccs_found);

// Readers of Claude Code's registries and of the update context; anything
// unreadable reads as false.
bool marketplace_registered_in(std::string_view known_marketplaces);
bool plugin_installed_in(std::string_view installed_plugins);
bool update_applied_in(std::string_view update_result);

std::vector<std::string> marketplace_add();
std::vector<std::string> marketplace_update();
std::vector<std::string> plugin_sync(bool installed);
std::vector<std::string> ccs_followup_args();

// Claude Code's native installer, the Linux form: the script is fetched over
// HTTPS into a private file and then run by bash; no shell line is built.
inline constexpr std::string_view DEFAULT_INSTALLER_URL = "https://claude.ai/install.sh";
struct Command {
  std::string program;  // a name to find on PATH
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};
struct Installer {
  Command fetch;  // writes the script to the given file
  Command run;
};
Installer claude_installer(std::string_view url, const std::string& script_path);
// Only an https:// address without blanks or control characters is fetched.
bool installer_url_acceptable(std::string_view url);
// The same installer as one command for a person to run.
std::string claude_manual_install_hint(std::string_view url);

using Transition = std::pair<std::string, std::string>;
std::optional<Transition> parse_version_transition(std::string_view line);
// The first plugin-update line ("... updated from A to B ...") of Claude Code's output that carries both versions.
std::optional<Transition> find_version_transition(std::string_view output);
std::string reworded_notice(const std::optional<Transition>& versions);
std::string verified_notice(const std::optional<Transition>& versions, bool just_installed);
std::string arbiter(bool reconciled, bool applied);

}  // namespace ckiv::post_update
