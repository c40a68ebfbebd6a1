#include "platform/proc_table.h"

namespace ckiv::platform {

std::vector<ProcRow> proc_snapshot() { return {}; }

}  // namespace ckiv::platform
