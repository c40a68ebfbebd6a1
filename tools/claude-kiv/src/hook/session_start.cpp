/*
 * Each SessionStart entry point here ignores its arguments and answers an empty value: an empty
 * string, no compact trigger, or no peers. The one exception is append_resume, which returns the
 * brief it was given unchanged.
 */
#include "hook/session_start.h"

#include "hook/handlers.h"

namespace ckiv::hook {

void on_session_start(HookHost&, const Payload&) {}
std::string register_verb(std::string_view, bool) { return {}; }
std::optional<std::string> compact_trigger(HookHost&, std::string_view) { return std::nullopt; }
std::string perch_brief(HookHost&, std::string_view, bool) { return {}; }
std::string assemble_perch(std::string_view, std::string_view, std::string_view, std::string_view) { return {}; }
std::string noperch_brief(HookHost&) { return {}; }
std::string assemble_noperch(std::string_view, std::string_view) { return {}; }
std::string resume_brief(HookHost&, std::string_view, std::string_view) { return {}; }
std::string append_resume(std::string_view brief, std::string_view) { return std::string(brief); }
bool has_peers(std::string_view) { return false; }

}  // namespace ckiv::hook
