/*
 * Detects the checkpoint written into an agent's commune file and arms the wake it asks for.
 * commune_file_name and is_commune_write decide whether a Write targets this endpoint's own
 * commune file, and has_wake_marker and wake_directive find the marker and pull the directive out.
 * wake_arm then parks the directive in state, has the core mark the endpoint idle, and self-sends
 * the wake arm, in that order.
 */
#include "hook/checkpoint.h"

#include "core/core_cmd.h"
#include "core/send.h"
#include "core/state_paths.h"
#include "core/state_read.h"
#include "hook/core_calls.h"
#include "hook/diag.h"
#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

std::optional<std::string> commune_file_name(std::string_view endpoint_id) {
  if (endpoint_id.empty()) return std::nullopt;
  // The view has length 3, so the embedded NUL counts along with '/' and '\\'.
  if (endpoint_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  std::string name(endpoint_id);
  name += COMMUNE_SUFFIX;
  return name;
}

bool is_commune_write(std::string_view tool_name, std::string_view file_path, std::string_view endpoint_id) {
  if (tool_name != "Write") return false;
  const auto name = commune_file_name(endpoint_id);
  if (!name || !file_path.ends_with(*name)) return false;
  const std::size_t at = file_path.size() - name->size();
  // The name must open the path or follow a separator: for id "ep1", "/x/.claude/ep1-commune.md"
  // matches and "myep1-commune.md" does not.
  return at == 0 || file_path[at - 1] == '/' || file_path[at - 1] == '\\';
}

bool has_wake_marker(std::string_view text) {
  return text.find(WAKE_MARKER) != std::string_view::npos || text.find(CHECKPOINT_MARKER) != std::string_view::npos;
}

std::string wake_directive(std::string_view text) {
  for (const std::string_view marker : {WAKE_MARKER, CHECKPOINT_MARKER}) {
    const std::size_t first = text.find(marker);
    if (first == std::string_view::npos) continue;
    const std::size_t from = first + marker.size();
    const std::size_t second = text.find(marker, from);
    // A marker that occurs only once is skipped, so the next marker is tried; e.g. "!!wake!! go
    // !!checkpoint!! a !!checkpoint!!" gives "a".
    if (second == std::string_view::npos) continue;
    return std::string(text::trim_white_space(text.substr(from, second - from)));
  }
  return {};
}

void wake_arm(HookHost& host, std::string_view endpoint_id, std::string_view session_id, std::string_view text) {
  const std::string directive = wake_directive(text);
  const std::string id(endpoint_id);
  // The wake reads the park within this bound; a longer directive would wake to the default instead.
  if (directive.size() > core::WAKE_DIRECTIVE_MAX_BYTES) {
    diag(host, "WAKE_ARM refused — the wake directive of " + text::log_quoted(id) + " is " +
                   std::to_string(directive.size()) + " bytes, over the " +
                   std::to_string(core::WAKE_DIRECTIVE_MAX_BYTES) +
                   " a wake park holds; nothing parked, no idle mark, no /clear — shorten it and write the marker "
                   "again");
    return;
  }
  // An empty directive parks the default text; a failed write is only logged, and the idle mark
  // and self-send still follow.
  if (!host.write_state(core::wake_park_rel(id), directive.empty() ? std::string(DEFAULT_WAKE_DIRECTIVE) : directive)) {
    host.log("wake-arm: wake park write FAILED for " + text::log_quoted(id) +
             " — stub turn will wake with the default directive");
  }
  // Runs whatever the park write did; its result is not examined.
  run_core(host, core::state_args("idle", id, session_id));
  // Stop marks the endpoint idle again at the turn's end; nothing sends a lost arm again.
  if (const auto sent = self_send_control(host, id, core::wake_arm_payload(directive), "wake requested"); !sent) {
    diag(host, "WAKE_ARM FAILED — the wake_arm self-send of " + text::log_quoted(id) + " failed: " + sent.error() +
                   "; no /clear follows, the armed wake waits for the next one");
  }
}

}  // namespace ckiv::hook
