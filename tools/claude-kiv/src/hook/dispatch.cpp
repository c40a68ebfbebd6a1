/*
 * Routes an event name to its handler by scanning DISPATCH_ARMS in order, with a compile-time
 * check that the arms' names match CC_HOOK_EVENTS position by position.
 */
#include "hook/dispatch.h"

#include <algorithm>

#include "hook/diag.h"
#include "text/log_quote.h"
namespace ckiv::hook {

namespace {

constexpr bool arms_are_the_events() {
  for (std::size_t i = 0; i < CC_HOOK_EVENTS.size(); ++i) {
    if (DISPATCH_ARMS[i].event != CC_HOOK_EVENTS[i]) return false;
  }
  return true;
}
static_assert(arms_are_the_events(), "CC_HOOK_EVENTS drifted from the dispatch arms");

}  // namespace

void dispatch(HookHost& host, std::string_view event_name, const Payload& payload) {
  for (const auto& arm : DISPATCH_ARMS) {
    if (arm.event == event_name) {
      // Only the first matching arm runs; an unmatched name does nothing.
      arm.handler(host, payload);
      return;
    }
  }
}

bool is_cc_hook_event(std::string_view name) {
  return std::find(CC_HOOK_EVENTS.begin(), CC_HOOK_EVENTS.end(), name) != CC_HOOK_EVENTS.end();
}

// An absent value and an empty one both count as unguarded.
bool shim_guarded(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

}  // namespace ckiv::hook
