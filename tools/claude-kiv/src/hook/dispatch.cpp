#include "hook/dispatch.h"

#include "hook/handlers.h"

namespace ckiv::hook {

void dispatch(HookHost&, std::string_view, const Payload&) {}
bool is_cc_hook_event(std::string_view) { return false; }
bool shim_guarded(const std::optional<std::string>&) { return false; }
HookTrace::HookTrace() : start_(Clock::now()), last_(start_) {}
void HookTrace::mark(std::string_view) {}
void HookTrace::finish(HookHost&, std::string_view, std::string_view) && {}

}  // namespace ckiv::hook
