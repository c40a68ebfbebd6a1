#pragma once
// Running a program with piped standard streams, environment edits and a
// bounded wait. No shell is involved: the program path and each argument go
// to the kernel as they are.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"

namespace ckiv::platform {

struct SpawnSpec {
  std::string program;             // a path; see find_on_path for names
  std::vector<std::string> args;   // after argv[0]
  std::optional<std::string> stdin_text;  // absent: stdin is /dev/null
  Environment env;                 // the child's base environment
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> removed;
  std::chrono::milliseconds limit{10000};
  std::size_t output_cap = 16u << 20;  // stdout and stderr together
};

enum class Ended { Exited, Signaled, StartFailed, TimedOut, OutputCapped };

struct SpawnResult {
  Ended how = Ended::StartFailed;
  int code = 0;  // exit status, signal number, or errno of a failed start
  std::string out;
  std::string err;
  bool exited_zero() const { return how == Ended::Exited && code == 0; }
};

// Waits for the child and reaps it; a child past the limit or the output cap
// is killed with SIGKILL. Output left in the pipes by descendants that
// outlive the child is not waited for.
SpawnResult run_process(const SpawnSpec& spec);

// The first executable regular file named `name` in the ':'-separated
// directory list; a name holding '/' is taken as a path. Empty entries are
// skipped rather than read as the working directory.
std::optional<std::string> find_on_path(const std::string& name, const std::string& path_list);

}  // namespace ckiv::platform
