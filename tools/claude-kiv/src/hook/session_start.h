#pragma once
// SessionStart: registration (seed, bind, clear/compact boundary), the
// boundary follow-ups and the start-of-session briefs.

#include <string>
#include <string_view>

#include "hook/boundary.h"
#include "hook/briefs.h"
#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

// "boundary" for a clear or compact, else "bind" with a known id, else "seed".
std::string register_verb(std::string_view source, bool id_known);

}  // namespace ckiv::hook
