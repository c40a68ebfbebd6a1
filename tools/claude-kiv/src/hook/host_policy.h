#pragma once
// The hook's rules that the production host applies to what it reads: which
// processes are Claude Code, which files are spills, how much context fits.

#include "hook/production_host.h"

namespace ckiv::hook {

HostPolicy hook_policy();

}  // namespace ckiv::hook
