/*
 * Parses the same two markers as the checkpoint code and arms the wake: commune_wake_arm parks the
 * directive, or the default text when there is none, has the core mark the endpoint idle, and
 * self-sends the wake arm. It sets no length bound on the directive and does not examine the
 * results of the idle mark or the self-send.
 */
#include "hook/commune_wake.h"

#include <array>

#include "core/core_cmd.h"
#include "core/send.h"
#include "core/state_paths.h"
#include "hook/core_calls.h"
#include "text/unicode.h"

namespace ckiv::hook {

namespace {
constexpr std::array<std::string_view, 2> WAKE_MARKERS = {"!!wake!!", "!!checkpoint!!"};
}

bool commune_has_wake_marker(std::string_view text) {
  for (const auto marker : WAKE_MARKERS) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// "!!wake!!" is tried before "!!checkpoint!!"; a marker found only once yields to the next, and ""
// comes back when neither occurs twice.
std::string commune_wake_directive(std::string_view text) {
  for (const auto marker : WAKE_MARKERS) {
    const auto first = text.find(marker);
    if (first == std::string_view::npos) continue;
    const auto inner = first + marker.size();
    const auto second = text.find(marker, inner);
    if (second == std::string_view::npos) continue;
    return std::string(text::trim_white_space(text.substr(inner, second - inner)));
  }
  return {};
}

void commune_wake_arm(HookHost& host, std::string_view endpoint_id, std::string_view session_id,
                      std::string_view text) {
  const std::string id(endpoint_id);
  const std::string directive = commune_wake_directive(text);
  // Only the park falls back to the default text; the self-sent payload below gets the raw
  // directive, possibly empty.
  const std::string park = directive.empty() ? std::string(DEFAULT_WAKE_DIRECTIVE) : directive;
  if (!host.write_state(core::wake_park_rel(id), park)) {
    host.log("wake-arm: wake park write FAILED for " + id + " \u2014 stub turn will wake with the default directive");
  }
  // The core is called directly on the host rather than through run_core, and its answer is
  // dropped.
  host.run_core(core::state_args("idle", id, session_id), std::nullopt, {});
  self_send_control(host, id, core::wake_arm_payload(directive), "wake requested");
}

}  // namespace ckiv::hook
