/*
 * Runs one psyche event. It parses the words, reads the whole event from stdin, reads the mind
 * file and plans. An Ack is answered at once; otherwise the front finds claude, probes it for safe
 * mode and plans again with that answer. The turn runs in the mind file's folder with the prompt
 * on stdin. A successful turn's output is passed through unchanged; a failed one is classified
 * into a report line and a reserved status.
 */
#include "psyche/run.h"

#include <istream>
#include <ostream>

#include "cli/guard.h"
#include "psyche/args.h"
#include "psyche/failure.h"
#include "psyche/plan.h"

namespace ckiv::psyche {

namespace {

constexpr int USAGE_EXIT = 2;

std::string read_all(std::istream& in) {
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
  return text;
}

int run(cli::RunArgs words, cli::FrontIo io, const PsycheDeps& deps) {
  const auto parsed = Args::parse(words);
  if (!parsed) {
    io.err << "claude-kiv psyche: " << parsed.error() << "\n" << USAGE << "\n";
    return USAGE_EXIT;
  }
  const auto& args = *parsed;
  const std::string event = read_all(io.in);
  const auto mind = read_mind_file(args.psyche_context_file);
  if (!mind) {
    io.err << fail_line(args.id, mind.error().what) << "\n";
    return GENERIC_EXIT;
  }
  const auto& mind_text = *mind;
  // An acknowledgement starts nothing, not even the probe.
  if (std::holds_alternative<Ack>(plan(args.session_id, mind_text, event, false))) {
    io.out << ACK << "\n";
    return 0;
  }
  auto claude = isolation::find_claude(deps);
  if (!claude) {
    io.err << fail_line(args.id, "claude not found on PATH") << "\n";
    return GENERIC_EXIT;
  }
  // Same mind and event as the check above, so this plan is a Turn and std::get does not throw.
  auto turn = std::get<Turn>(plan(args.session_id, mind_text, event, deps.probe(*claude).safe_mode));
  auto result = isolation::run_turn(deps, turn_command(turn.cmd, psyche_cwd(args.psyche_context_file)), *claude,
                                    std::move(turn.prompt));
  if (result.exited_zero()) {
    io.out << result.out;
    io.err << result.err;
    return 0;
  }
  // Only a process that exited is classified; one that timed out, was stopped by a signal or never
  // started is Generic.
  auto failure = result.how == platform::Ended::Exited ? classify_failure(turn.is_first, result.out, result.err)
                                                       : FailureClass::Generic;
  switch (failure) {
    // Nothing is printed; status 95 alone tells the daemon the session is gone.
    case FailureClass::SessionGone: break;
    case FailureClass::AccountRefused:
      io.err << refusal_line(args.id, refusal_detail(result.out, result.err)) << "\n";
      break;
    case FailureClass::Generic:
      // A start failure has no output to tail, so only how it ended is reported.
      io.err << fail_line(args.id, result.how == platform::Ended::StartFailed
                                       ? "claude " + isolation::ended_text(result, deps)
                                       : generic_detail(isolation::ended_text(result, deps), result.out, result.err))
             << "\n";
      break;
  }
  return exit_status(failure);
}

}  // namespace

int run_psyche(cli::RunArgs args, cli::FrontIo io, const PsycheDeps& deps) {
  return cli::run_guarded(io.err, "claude-kiv psyche: ", "", GENERIC_EXIT, [&] { return run(args, io, deps); });
}

int run_psyche(cli::RunArgs args, cli::FrontIo io) { return run_psyche(args, io, isolation::production_turn_deps()); }

}  // namespace ckiv::psyche
