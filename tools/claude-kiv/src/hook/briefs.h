#pragma once
// Start-of-session briefs: the core keeps the texts, the adapter fetches them
// by key, wraps them in one tagged block and adds the resume text.

#include <string>
#include <string_view>

#include "hook/host.h"
#include "hook/identity.h"

namespace ckiv::hook {

std::string perch_brief(HookHost& host, std::string_view endpoint_id, Hosting hosting);
std::string assemble_perch(std::string_view endpoint_id, std::string_view identity, std::string_view messaging,
                           std::string_view endpoint_list);
std::string noperch_brief(HookHost& host);
std::string assemble_noperch(std::string_view messaging, std::string_view endpoint_list);
std::string resume_brief(HookHost& host, std::string_view endpoint_id, std::string_view session_id);
std::string append_resume(std::string_view brief, std::string_view resume);
bool has_peers(std::string_view peer_listing);

}  // namespace ckiv::hook
