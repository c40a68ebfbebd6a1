#include "hook/transcript_tail.h"

namespace ckiv::hook {

bool transcript_tail_is_session_limit(HookHost&, std::string_view) { return false; }

}  // namespace ckiv::hook
