#pragma once
// SessionStart: registration (seed, bind, clear/compact boundary), the
// boundary follow-ups and the start-of-session briefs.

#include <ostream>
#include <string>
#include <string_view>

#include "hook/boundary.h"
#include "hook/briefs.h"
#include "hook/host.h"
#include "hook/payload.h"

namespace ckiv::hook {

// How SessionStart registers the session with the core.
enum class RegisterVerb { Seed, Bind, Boundary };
// "seed", "bind" or "boundary".
std::string_view verb_name(RegisterVerb verb);
std::ostream& operator<<(std::ostream& out, RegisterVerb verb);

// Boundary for a clear or compact, else Bind with a known id, else Seed.
RegisterVerb register_verb(std::string_view source, bool id_known);

}  // namespace ckiv::hook
