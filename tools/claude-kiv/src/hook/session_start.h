#pragma once
// SessionStart: registration (seed, bind, clear/compact boundary), the
// boundary follow-ups and the start-of-session briefs.

#include <optional>
#include <string>
#include <string_view>

#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

std::string register_verb(std::string_view source, bool id_known);
std::optional<std::string> compact_trigger(HookHost& host, std::string_view transcript_path);

std::string perch_brief(HookHost& host, std::string_view endpoint_id, bool hosted);
std::string assemble_perch(std::string_view endpoint_id, std::string_view identity, std::string_view messaging,
                           std::string_view endpoint_list);
std::string noperch_brief(HookHost& host);
std::string assemble_noperch(std::string_view messaging, std::string_view endpoint_list);
std::string resume_brief(HookHost& host, std::string_view endpoint_id, std::string_view session_id);
std::string append_resume(std::string_view brief, std::string_view resume);
bool has_peers(std::string_view peer_listing);

}  // namespace ckiv::hook
