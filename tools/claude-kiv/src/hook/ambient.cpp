/*
 * Decides whether the KIV_ENDPOINT_ID in the environment belongs to this hook's session.
 * ambient_identity refuses it when the cwd lies in that endpoint's own nested tree. It also
 * refuses it when KIV_HOST_PID names a live process other than this session's host anchor.
 * host_anchor picks that anchor from the host's ancestor and dispatch pids, and find_host_anchor
 * walks a process table up the parent chain to a host basename.
 */
#include "hook/ambient.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "hook/diag.h"
#include "text/ascii.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

namespace {

using core::is_host_basename;
using text::equals_ignoring_ascii_case;

// An empty value counts the same as an unset one.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::optional<std::string> ambient_identity(HookHost& host, std::string_view cwd, Refusals refusals) {
  auto ambient = host.env_var("KIV_ENDPOINT_ID");
  if (!present(ambient)) return std::nullopt;
  const std::string& id = *ambient;

  const bool logged = refusals == Refusals::logged;
  // Example: cwd "/w/Rukery/alpha/nested/x" with id "ALPHA" matches when ASCII case is ignored, so
  // the id is refused. An owner other than the id lets this check pass.
  if (auto owner = nested_tree_owner(cwd); owner && equals_ignoring_ascii_case(*owner, id)) {
    if (logged)
      diag(host, "ambient $KIV_ENDPOINT_ID (" + text::log_quoted(id) + ") refused — this session's cwd sits inside " +
                     text::log_quoted(id) +
                     "'s own rukery/<id>/nested/ tree, so it is an INNER session of that endpoint, not the endpoint; "
                     "no state written");
    return std::nullopt;
  }

  const auto exported = host.env_var("KIV_HOST_PID");
  // Liveness is asked only when a pid was exported; an exported pid whose process has gone leaves
  // exported_alive false.
  const bool exported_alive = exported && host.pid_alive(*exported);
  const auto ancestor = host.claude_ancestor_pid();
  const auto dispatch = host.dispatch_host_pid();
  // The ancestor pid takes precedence over the dispatch host pid, and either one is passed over
  // when it is not a plausible pid.
  const auto anchor = host_anchor(ancestor, dispatch);

  if (foreign_host_anchor(exported, anchor, exported_alive)) {
    if (logged)
      diag(host, "ambient $KIV_ENDPOINT_ID (" + text::log_quoted(id) +
                     ") refused — its $KIV_HOST_PID names another LIVE claude process, so this session inherited it; "
                     "no state written");
    return std::nullopt;
  }
  return ambient;
}

std::optional<std::string> nested_tree_owner(std::string_view cwd) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // Splitting on either separator handles both slash kinds. Empty pieces from leading, doubled or
  // trailing separators are skipped, and the last pass collects the final segment before pos moves
  // past the end.
  while (pos <= cwd.size()) {
    const auto end = std::min(cwd.find_first_of("/\\", pos), cwd.size());
    if (end > pos) segments.push_back(cwd.substr(pos, end - pos));
    pos = end + 1;
  }
  // The leftmost rukery/<x>/nested match wins, and <x> is returned with its case as written; e.g.
  // C:\w\rukery\bob\nested gives "bob".
  for (std::size_t i = 0; i + 2 < segments.size(); ++i) {
    if (equals_ignoring_ascii_case(segments[i], "rukery") && equals_ignoring_ascii_case(segments[i + 2], "nested")) {
      return std::string(segments[i + 1]);
    }
  }
  return std::nullopt;
}

// The pids are compared as text, and all four conditions must hold before the export counts as
// foreign.
bool foreign_host_anchor(const std::optional<std::string>& exported_pid, const std::optional<std::string>& anchor,
                         bool exported_alive) {
  // A stale export (its process gone) is not foreign, and without an anchor of
  // our own there is nothing to compare against.
  return present(exported_pid) && present(anchor) && *exported_pid != *anchor && exported_alive;
}

std::optional<std::string> host_anchor(const std::optional<std::string>& claude_ancestor,
                                       const std::optional<std::string>& dispatch_host) {
  if (claude_ancestor && is_plausible_pid(*claude_ancestor)) return claude_ancestor;
  if (dispatch_host && is_plausible_pid(*dispatch_host)) return dispatch_host;
  return std::nullopt;
}

bool is_plausible_pid(std::string_view text) {
  // 1 is the msys pseudo-init, never a Claude Code process.
  const auto pid = text::parse_unsigned<std::uint64_t>(text::trim_white_space(text), text::PlusSign::Allowed);
  // Whitespace is trimmed and a leading plus is accepted, so " +42 " passes, while "0", "1" and
  // non-numbers do not.
  return pid && *pid > 1;
}

// Any non-empty agent type counts as a subagent.
bool is_subagent(std::string_view agent_type) { return !agent_type.empty(); }

std::optional<std::uint32_t> find_host_anchor(const std::vector<ProcRow>& rows, std::uint32_t start_pid,
                                              const std::vector<std::string>& host_basenames) {
  std::unordered_map<std::uint32_t, const ProcRow*> by_pid;
  by_pid.reserve(rows.size());
  // A pid listed twice keeps its last row; rows are held by pointer, so the map is only used
  // within this call.
  for (const auto& row : rows) by_pid[row.pid] = &row;

  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = start_pid;
  for (std::size_t step = 0; step < ANCESTRY_WALK_LIMIT; ++step) {
    const auto found = by_pid.find(current);
    // A pid missing from the table ends the walk with no anchor.
    if (found == by_pid.end()) return std::nullopt;
    // The start pid itself is tested first. Example: a hook 500 whose parent 400 has the host 300
    // as its parent returns 300 on the third step.
    if (is_host_basename(found->second->basename, host_basenames)) return current;
    // A pid seen before means the parent links loop, so the walk gives up rather than spinning
    // until the step limit.
    if (!visited.insert(current).second) return std::nullopt;
    current = found->second->ppid;
  }
  return std::nullopt;
}

}  // namespace ckiv::hook
