#include "interrupt_watch/session_limit.h"

namespace ckiv::interrupt_watch {

bool is_session_limit_text(std::string_view) { return false; }

}  // namespace ckiv::interrupt_watch
