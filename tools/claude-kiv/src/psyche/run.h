#pragma once
// The `psyche` front: the event on stdin, at most one inner turn, its output
// on stdout; failures as report lines on stderr and the reserved statuses.

#include "cli/io.h"
#include "isolation/runner.h"

namespace ckiv::psyche {

using PsycheDeps = isolation::TurnDeps;

// 0 for an acknowledgement or a turn that succeeded; 95, 96 or 1 for a
// failed turn; 2 for a bad command line.
int run_psyche(cli::RunArgs args, cli::FrontIo io, const PsycheDeps& deps);
int run_psyche(cli::RunArgs args, cli::FrontIo io);

}  // namespace ckiv::psyche
