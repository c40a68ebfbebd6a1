#pragma once
// The `echo-commune` front: the transcript tail from stdin or from the
// located transcript, one read-only summarizer turn, the summary on stdout.
// A summarizer that fails or prints nothing is a failure with empty stdout,
// never an error text handed on as the summary; a transcript that cannot be
// found is the miss marker, not a failure.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "cli/io.h"
#include "isolation/runner.h"

namespace ckiv::echo_commune {

// Why the core's record of the endpoint could not be had, for a person.
struct RecordMiss {
  std::string why;
};
using RecordAnswer = tl::expected<std::string, RecordMiss>;

struct EchoCommuneDeps {
  isolation::TurnDeps turn;
  // The core's record of the endpoint (JSON text).
  std::function<RecordAnswer(const std::string& id)> endpoint_record;
  // The session's transcript path: searched first in the record's projects
  // root when there is one, then along the usual chain of projects roots.
  std::function<std::optional<std::string>(const std::optional<std::string>& record_projects_root,
                                           const std::string& session_id)>
      locate_transcript;
  std::size_t tail_max = 256u << 10;
};

// The endpoint record from `kiv endpoint-info <id> --json`; transcript
// location through ckiv::transcript.
EchoCommuneDeps production_echo_commune_deps();

// 0 with a summary or the miss marker; 1 when no summary could be made; 2 for a bad command line.
int run_echo_commune(cli::RunArgs args, cli::FrontIo io, const EchoCommuneDeps& deps);
int run_echo_commune(cli::RunArgs args, cli::FrontIo io);

}  // namespace ckiv::echo_commune
