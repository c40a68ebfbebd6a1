#include "core/core_runner.h"

#include "text/stream_tail.h"
#include "text/unicode.h"

namespace ckiv::core {

CoreRunner::CoreRunner(platform::Environment env, std::string program, std::size_t output_cap)
    : env_(std::move(env)), program_(std::move(program)), output_cap_(output_cap) {}

const std::optional<std::string>& CoreRunner::path() {
  if (!path_) path_ = platform::find_on_path(program_, env_.get("PATH").value_or(std::string(CORE_DEFAULT_PATH)));
  return *path_;
}

std::optional<platform::SpawnResult> CoreRunner::run(const CoreCommand& command) {
  if (!path()) return std::nullopt;
  platform::SpawnSpec spec;
  spec.program = *path();
  spec.args = command.args;
  spec.stdin_text = command.stdin_text;
  spec.env = env_;
  spec.set = command.set;
  spec.removed = command.removed;
  spec.limit = command.limit;
  spec.output_cap = output_cap_;
  auto result = platform::run_process(spec);
  text::make_valid_utf8(result.out);
  text::make_valid_utf8(result.err);
  return result;
}

tl::expected<std::string, std::string> CoreRunner::output(const CoreCommand& command) {
  auto result = run(command);
  if (!result) return tl::unexpected(program_ + " not found on PATH");
  if (result->exited_zero()) return std::move(result->out);
  std::string line = program_;
  for (const auto& arg : command.args) line += " " + arg;
  return tl::unexpected("`" + line + "` failed (" + platform::ended_text(*result, command.limit, output_cap_) +
                        ") — stderr tail: " + text::stream_tail(result->err));
}

}  // namespace ckiv::core
