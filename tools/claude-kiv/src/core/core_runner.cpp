/*
 * Runs the core's command-line program. CoreRunner finds the program once, launches it through
 * platform::run_process with its own environment and output cap, and repairs its output to valid
 * UTF-8. output() turns that result into either stdout or a one-line failure text naming the
 * command, how it ended and its stderr tail.
 */
#include "core/core_runner.h"

#include <algorithm>

#include "text/log_quote.h"
#include "text/stream_tail.h"
#include "text/unicode.h"

namespace ckiv::core {

CoreRunner::CoreRunner(platform::Environment env, std::string program, std::size_t output_cap)
    : env_(std::move(env)), program_(std::move(program)), output_cap_(output_cap) {}

const std::optional<std::string>& CoreRunner::path() {
  // path_ has two levels: the outer is empty until the first lookup, the inner is empty when the
  // program was not found, so a failed search is cached as well. An unset PATH falls back to
  // CORE_DEFAULT_PATH.
  if (!path_) path_ = platform::find_on_path(program_, env_.get("PATH").value_or(std::string(CORE_DEFAULT_PATH)));
  return *path_;
}

std::optional<platform::SpawnResult> CoreRunner::run(const CoreCommand& command) {
  if (!path()) return std::nullopt;
  platform::SpawnSpec spec;
  spec.program = *path();
  spec.args = command.args;
  spec.stdin_text = command.stdin_text;
  // The runner's environment is the base; the command's set and removed entries are its edits.
  spec.env = env_;
  spec.set = command.set;
  spec.removed = command.removed;
  spec.limit = command.limit;
  spec.output_cap = output_cap_;
  auto result = platform::run_process(spec);
  // Both streams are repaired here, so output() and stream_tail only ever see valid UTF-8.
  text::make_valid_utf8(result.out);
  text::make_valid_utf8(result.err);
  return result;
}

namespace {

// An argument in the failure line. One carrying control characters came from
// a damaged file (a carrier's session id): quoted and cut short, it cannot
// write escapes into a terminal or a log.
std::string shown_arg(const std::string& arg) {
  constexpr std::size_t SHOWN_BYTES = 64;
  // A byte below 0x20 or 0x7f (DEL) counts as a control character; an argument without one is
  // shown exactly as given.
  const bool control = std::ranges::any_of(arg, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  return control ? text::log_quoted_prefix(arg, SHOWN_BYTES) : arg;
}

}  // namespace

tl::expected<std::string, std::string> CoreRunner::output(const CoreCommand& command) {
  auto result = run(command);
  // run() is empty only when path() found nothing.
  if (!result) return tl::unexpected(program_ + " not found on PATH");
  if (result->exited_zero()) return std::move(result->out);
  std::string line = program_;
  for (const auto& arg : command.args) line += " " + shown_arg(arg);
  // Example: "`kiv api --adapter claude-kiv state …` failed (<how it ended>) — stderr tail:
  // <tail>", one line for a log.
  return tl::unexpected("`" + line + "` failed (" + platform::ended_text(*result, command.limit, output_cap_) +
                        ") — stderr tail: " + text::stream_tail(result->err));
}

}  // namespace ckiv::core
