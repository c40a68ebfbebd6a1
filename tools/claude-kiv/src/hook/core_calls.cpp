/*
 * Runs core commands through HookHost::run_core and decides what counts as their answer. run_core
 * and run_core_with_env keep stdout only on a zero exit; run_core_send keeps the reply token
 * whatever the exit status; try_run_core turns any other end into a one-line text from
 * core_failure_text. get_string and self_send_control build fixed core argument lists on top of
 * these shapes.
 */
#include "hook/core_calls.h"

#include <cstring>
#include <utility>

#include "text/log_quote.h"
#include "text/unicode.h"

namespace ckiv::hook {

OptText run_core(HookHost& host, Args args, OptText stdin_text, EnvPairs set) {
  // An empty removal list, so nothing is taken out of the child's environment.
  return run_core_with_env(host, std::move(args), std::move(stdin_text), std::move(set), {});
}

OptText run_core_with_env(HookHost& host, Args args, OptText stdin_text, EnvPairs set,
                          std::vector<std::string> removed) {
  auto run = host.run_core({std::move(args), std::move(stdin_text), std::move(set), std::move(removed)});
  // Whatever a failed run wrote is dropped, so callers see no partial output.
  if (!run.exited_zero()) return std::nullopt;
  return std::move(run.out);
}

OptText run_core_send(HookHost& host, Args args, OptText body) {
  auto run = host.run_core({std::move(args), std::move(body), {}, {}});
  // A core killed by a signal did not answer, whatever it wrote first.
  if (run.how != CoreEnd::Exited) return std::nullopt;
  // The core writes its reply token to stderr.
  if (!text::is_blank(run.err)) return std::move(run.err);
  // With blank stderr, stdout is returned even after a non-zero exit, and it may itself be empty.
  return std::move(run.out);
}

CoreResult try_run_core(HookHost& host, Args args, OptText stdin_text) {
  auto run = host.run_core({std::move(args), std::move(stdin_text), {}, {}});
  if (run.exited_zero()) return std::move(run.out);
  return tl::unexpected(core_failure_text(run));
}

std::string core_failure_text(const CoreRun& run) {
  const std::string& program = run.program;
  // Another program's words: quoted and cut, so no escape sequence or flood reaches the log.
  const auto err = text::trim_white_space(run.err);
  // Exited and Signaled prefer the core's own stderr; every other end explains why it did not
  // answer. Example: an exit with status 3 and blank stderr gives "<program> exited with status
  // 3".
  switch (run.how) {
    case CoreEnd::Exited:
      if (!err.empty()) return text::log_quoted_prefix(err, CORE_ERROR_LOG_BYTES);
      return program + " exited with status " + std::to_string(run.code);
    case CoreEnd::Signaled:
      if (!err.empty()) return text::log_quoted_prefix(err, CORE_ERROR_LOG_BYTES);
      return program + " was killed by signal " + std::to_string(run.code);
    case CoreEnd::NotFound: return program + " not found on PATH";
    // For a start failure, run.code is read as an errno value.
    case CoreEnd::StartFailed: return program + " could not be started: " + std::strerror(run.code);
    case CoreEnd::TimedOut: return program + " did not finish in time and was killed";
    case CoreEnd::BudgetSpent: return program + " not run: this hook run's time for core commands is spent";
    // Falls out of the switch to the output-cap text below, which names run.output_cap.
    case CoreEnd::OutputCapped: break;
  }
  return program + " wrote more than " + std::to_string(run.output_cap) + " bytes of output and was killed";
}

std::string get_string(HookHost& host, std::string_view key) {
  // A failed or silent core gives "", so callers cannot tell a missing key from a failed call.
  return run_core(host, {"adapter", "get-string", "claude-kiv", std::string(key)}).value_or("");
}

CoreResult self_send_control(HookHost& host, std::string_view endpoint_id, std::string_view payload,
                             std::string_view body) {
  // The same id is both sender and target, so the control message goes to the endpoint itself.
  const std::string id(endpoint_id);
  return try_run_core(host, {"send", "--from", id, id, "--json-payload", std::string(payload), "--force-native"},
                      std::string(body));
}

}  // namespace ckiv::hook
