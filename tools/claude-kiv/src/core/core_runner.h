#pragma once
// Running the core's command-line tool: every caller finds it, caps its
// output and decodes its answer the same way, and names only what is its
// own (the deadline, the arguments, stdin and environment edits).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/core_cmd.h"
#include "platform/environment.h"
#include "platform/spawn.h"

namespace ckiv::core {

inline constexpr std::string_view CORE_PROGRAM = "kiv";
// Where the core is looked for when PATH is unset: where it installs first.
inline constexpr std::string_view CORE_DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
// More output than this from one core command is not an answer; the command
// is killed.
inline constexpr std::size_t CORE_OUTPUT_CAP = std::size_t{16} << 20;

struct CoreCommand {
  Args args;
  std::chrono::milliseconds limit;  // killed (with its process group) past it
  std::optional<std::string> stdin_text = std::nullopt;
  std::vector<std::pair<std::string, std::string>> set = {};
  std::vector<std::string> removed = {};
};

class CoreRunner {
 public:
  explicit CoreRunner(platform::Environment env, std::string program = std::string(CORE_PROGRAM),
                      std::size_t output_cap = CORE_OUTPUT_CAP);

  // The program's path; a bare name is looked up on PATH on first use only.
  const std::optional<std::string>& path();
  // How the command ended, its output made valid UTF-8 (U+FFFD for what is
  // not); absent when the program is not found.
  std::optional<platform::SpawnResult> run(const CoreCommand& command);
  // The output of a command that exits 0; else why not, in one line for a log.
  tl::expected<std::string, std::string> output(const CoreCommand& command);

  const std::string& program() const { return program_; }
  std::size_t output_cap() const { return output_cap_; }

 private:
  platform::Environment env_;
  std::string program_;
  std::size_t output_cap_;
  std::optional<std::optional<std::string>> path_;
};

}  // namespace ckiv::core
