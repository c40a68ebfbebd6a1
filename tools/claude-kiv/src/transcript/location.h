#pragma once
// Where Claude Code keeps a session's transcript:
// <config dir>/projects/<cwd, every non-alphanumeric character as '-'>/<sid>.jsonl,
// the config dir being a ccs instance's (--config-dir), CLAUDE_CONFIG_DIR, or ~/.claude.
// Misses are absent results; nothing here reports or logs.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ckiv::transcript {

using Path = std::filesystem::path;

// A leading "~" ("~", "~/x", "~\x") becomes the home directory; any other
// path, or any path without a home, comes back unchanged. Without `home`, the
// process's own (platform::home_from).
Path expand_tilde(std::string_view path, const std::optional<std::string>& home);
Path expand_tilde(std::string_view path);

// The projects folder of a configuration directory; absent for none or "".
std::optional<Path> ccs_root(const std::optional<std::string>& config_dir);

// The rungs to search, in order, without duplicates: --config-dir's projects,
// CLAUDE_CONFIG_DIR's projects, the --in path, and ~/.claude/projects.
std::vector<Path> candidates(const std::optional<std::string>& config_dir,
                             const std::optional<std::string>& env_config_dir,
                             const std::optional<std::string>& in_path, const std::optional<std::string>& home);
std::vector<Path> candidates(const std::optional<std::string>& config_dir,
                             const std::optional<std::string>& env_config_dir,
                             const std::optional<std::string>& in_path);

Path projects_root(const std::optional<std::string>& config_dir, const std::optional<std::string>& env_config_dir,
                   const std::optional<std::string>& in_path, const std::optional<std::string>& home);
Path projects_root(const std::optional<std::string>& config_dir, const std::optional<std::string>& env_config_dir,
                   const std::optional<std::string>& in_path);

// A session id becomes a file name: one that is empty, "." or "..", or holds
// a path separator or a NUL could name a file outside the projects root, and
// is never looked up.
bool is_safe_session_id(std::string_view session_id);

// The session's transcript in a project folder of the root, else anywhere up
// to five folders below it.
std::optional<Path> locate_session_transcript(const Path& root, std::string_view session_id);

// Depth-limited search for a regular file of that exact name; depth 0 finds nothing.
std::optional<Path> find_transcript_below(const Path& dir, std::string_view file_name, std::size_t depth);

struct Hit {
  Path rung;
  Path path;
};
// The first rung that holds the session.
std::optional<Hit> locate_in_candidates(const std::vector<Path>& rungs, std::string_view session_id);

}  // namespace ckiv::transcript
