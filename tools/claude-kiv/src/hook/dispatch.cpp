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

std::string whole_ms(std::chrono::steady_clock::duration elapsed) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

void dispatch(HookHost& host, std::string_view event_name, const Payload& payload) {
  for (const auto& arm : DISPATCH_ARMS) {
    if (arm.event == event_name) {
      arm.handler(host, payload);
      return;
    }
  }
}

bool is_cc_hook_event(std::string_view name) {
  return std::find(CC_HOOK_EVENTS.begin(), CC_HOOK_EVENTS.end(), name) != CC_HOOK_EVENTS.end();
}

bool shim_guarded(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

HookTrace::HookTrace() : HookTrace(&Clock::now) {}

HookTrace::HookTrace(ClockFn clock) : clock_(std::move(clock)), start_(clock_()), last_(start_) {}

void HookTrace::mark(std::string_view label) {
  const auto now = clock_();
  const auto step = now - last_;
  last_ = now;
  text_ += ' ';
  text_ += label;
  text_ += '=';
  text_ += whole_ms(step);
  text_ += "ms";
}

void HookTrace::finish(HookHost& host, std::string_view event_name, std::string_view endpoint_id) && {
  std::string line = hook_line("TRACE ");
  line += event_name;
  line += " id=";
  line += endpoint_id.empty() ? std::string("-") : text::log_quoted(endpoint_id);
  line += " total=";
  line += whole_ms(clock_() - start_);
  line += "ms";
  line += text_;
  host.log(line);
}

}  // namespace ckiv::hook
