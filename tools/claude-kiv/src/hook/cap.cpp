/*
 * Gives each capping entry point a fixed answer without reading its input: cap_decide reports
 * CapEmpty, the path, stem and notice functions answer empty or none, both cuts return the text
 * unchanged, and the emits report true without emitting.
 */
#include "hook/cap.h"

namespace ckiv::hook {

// Any text, including an over-cap one, gets CapEmpty here.
Cap cap_decide(std::string_view, std::size_t) { return CapEmpty{}; }
std::string spill_path(HookHost&, std::string_view) { return {}; }
std::optional<std::string> spill_stem(std::string_view) { return std::nullopt; }
std::string prior_spill_notice(const std::vector<std::string>&, std::size_t) { return {}; }
std::string priors_notice(const std::vector<std::string>&, std::size_t) { return {}; }
std::string_view cut_at_line_boundary(std::string_view text, std::size_t) { return text; }
std::string_view cut_for_unwritable(std::string_view text, std::size_t) { return text; }
bool emit_capped(HookHost&, std::string_view, const std::string&) { return true; }
bool emit_capped_pretool(HookHost&, std::string_view, const std::string&) { return true; }
void emit_capped_sessionstart(HookHost&, std::string_view, const std::string&) {}

}  // namespace ckiv::hook
