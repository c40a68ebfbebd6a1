#pragma once
// Is the newest assistant record of a transcript the session-limit banner?

#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

// Read backward from the end through the host, never the whole file.
bool transcript_tail_is_session_limit(HookHost& host, std::string_view transcript_path);

}  // namespace ckiv::hook
