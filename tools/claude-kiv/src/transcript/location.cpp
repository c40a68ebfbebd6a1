/*
 * Builds the ordered list of projects folders in which a session transcript may live, and finds
 * the transcript in them. `candidates` collects rungs from the configuration directory, the
 * environment's configuration directory, the `--in` path and `~/.claude/projects`, dropping any
 * that differ from an earlier rung only by trailing separators; `projects_root` takes the first.
 * `locate_in_candidates` tries the rungs in that order. For each rung, `locate_session_transcript`
 * checks each direct subfolder for `<id>.jsonl` before falling back to a depth-limited recursive
 * search. Filesystem errors end a scan or skip an entry instead of throwing.
 */
#include "transcript/location.h"

#include <system_error>

#include "platform/environment.h"

namespace ckiv::transcript {

namespace fs = std::filesystem;

namespace {

// The root's own entries are searched at depth 6 and each level down takes one off, so files up to
// five folders below the root are reached.
constexpr std::size_t SEARCH_DEPTH = 6;

// A trailing separator does not make another path.
Path without_trailing_separator(Path path) {
  while (!path.empty() && !path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

// The comparison uses trailing-separator-free keys but stores the rung as given, so "/a/b/"
// followed by "/a/b" keeps only "/a/b/". The equality is lexical, so "/a/./b" still counts as
// different.
void offer(std::vector<Path>& chain, const Path& rung) {
  const Path key = without_trailing_separator(rung);
  for (const auto& held : chain) {
    if (without_trailing_separator(held) == key) return;
  }
  chain.push_back(rung);
}

bool is_regular(const Path& path) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path read as false instead of throwing.
  return fs::is_regular_file(path, ec);
}

}  // namespace

Path expand_tilde(std::string_view path, const std::optional<std::string>& home) {
  // Only "~" alone or followed by a separator expands, so "~user/x" comes back unchanged.
  if (!(path == "~" || path.starts_with("~/") || path.starts_with("~\\")) || !home) return Path(path);
  // Every separator after the tilde is stripped, because joining an absolute rest such as "/x"
  // onto home with operator/ would replace home entirely.
  std::string_view rest = path.substr(1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // "~" and "~//" both give the home directory itself.
  if (rest.empty()) return Path(*home);
  return Path(*home) / Path(rest);
}

Path expand_tilde(std::string_view path) { return expand_tilde(path, platform::home_from(platform::Environment{})); }

std::optional<Path> ccs_root(const std::optional<std::string>& config_dir) {
  // An empty string counts as absent, so it never yields a bare relative "projects" rung.
  if (!config_dir || config_dir->empty()) return std::nullopt;
  return Path(*config_dir) / "projects";
}

std::vector<Path> candidates(const std::optional<std::string>& config_dir,
                             const std::optional<std::string>& env_config_dir,
                             const std::optional<std::string>& in_path, const std::optional<std::string>& home) {
  std::vector<Path> chain;
  if (auto root = ccs_root(config_dir)) offer(chain, *root);
  if (auto root = ccs_root(env_config_dir)) offer(chain, *root);
  if (in_path) offer(chain, Path(*in_path));
  // Always offered, so the chain is never empty. Without a home this rung is the literal relative
  // path "~/.claude/projects".
  offer(chain, expand_tilde("~/.claude", home) / "projects");
  return chain;
}

std::vector<Path> candidates(const std::optional<std::string>& config_dir,
                             const std::optional<std::string>& env_config_dir,
                             const std::optional<std::string>& in_path) {
  return candidates(config_dir, env_config_dir, in_path, platform::home_from(platform::Environment{}));
}

Path projects_root(const std::optional<std::string>& config_dir, const std::optional<std::string>& env_config_dir,
                   const std::optional<std::string>& in_path, const std::optional<std::string>& home) {
  // front() is defined because `candidates` always holds at least the ~/.claude rung.
  return candidates(config_dir, env_config_dir, in_path, home).front();
}

Path projects_root(const std::optional<std::string>& config_dir, const std::optional<std::string>& env_config_dir,
                   const std::optional<std::string>& in_path) {
  return projects_root(config_dir, env_config_dir, in_path, platform::home_from(platform::Environment{}));
}

bool is_safe_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id == "." || session_id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return session_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<Path> locate_session_transcript(const Path& root, std::string_view session_id) {
  if (!is_safe_session_id(session_id)) return std::nullopt;
  const std::string file_name = std::string(session_id) + ".jsonl";
  std::error_code ec;
  // A missing or unreadable root sets ec and the loop never runs; a failed increment stops the
  // scan.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // An entry whose kind cannot be read counts as no directory.
    if (!it->is_directory(kind_ec)) continue;
    Path candidate = it->path() / file_name;
    if (is_regular(candidate)) return candidate;
  }
  // The fallback searches the whole tree again, reaching files directly in the root and deeper
  // folders.
  return find_transcript_below(root, file_name, SEARCH_DEPTH);
}

std::optional<Path> find_transcript_below(const Path& dir, std::string_view file_name, std::size_t depth) {
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // An entry whose status fails, such as a dangling link, is skipped; a linked directory is
    // descended.
    const auto status = it->status(kind_ec);  // links followed
    if (kind_ec) continue;
    if (fs::is_regular_file(status)) {
      if (it->path().filename().native() == file_name) return it->path();
    } else if (fs::is_directory(status)) {
      // The first match in directory iteration order wins, and that order is unspecified.
      if (auto found = find_transcript_below(it->path(), file_name, depth - 1)) return found;
    }
  }
  return std::nullopt;
}

std::optional<Hit> locate_in_candidates(const std::vector<Path>& rungs, std::string_view session_id) {
  for (const auto& rung : rungs) {
    // The matching rung is returned with the path so callers know which root held the session.
    if (auto path = locate_session_transcript(rung, session_id)) return Hit{rung, *path};
  }
  return std::nullopt;
}

}  // namespace ckiv::transcript
