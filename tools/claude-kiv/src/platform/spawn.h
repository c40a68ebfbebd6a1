#pragma once
// Running a program with piped standard streams, environment edits and a
// bounded wait. No shell is involved: the program path and each argument go
// to the kernel as they are. A piped child leads its own process group, so
// the deadline takes down whatever it started, not just the child.
//
// Every child is killed (SIGKILL) when the thread that started it ends,
// however it ends: the kernel's parent-death signal follows the starting
// thread, not the process. A thread that starts a child and waits for it, as
// run_process does, is therefore safe; a thread that would exit while its
// child runs must not start one. SIGTERM, SIGINT and SIGHUP that would end
// this process (left at their default) first kill the groups of its running
// piped children, then end it as before.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"

namespace ckiv::platform {

enum class Stdio {
  Piped,    // stdin from stdin_text, stdout and stderr captured
  Inherit,  // the caller's own streams (an interactive program); stays in
            // the caller's process group so the terminal still reaches it
};

struct SpawnSpec {
  std::string program;                    // a path; see find_on_path for names
  std::vector<std::string> args;          // after argv[0]
  std::optional<std::string> stdin_text;  // absent: stdin is /dev/null; whole before the child starts
  Environment env;                        // the child's base environment
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> removed;
  std::optional<std::chrono::milliseconds> limit = std::chrono::milliseconds(10000);  // absent: no deadline
  std::size_t output_cap = 16u << 20;                                                 // stdout and stderr together
  std::optional<std::string> cwd;                                                     // absent: the caller's
  Stdio stdio = Stdio::Piped;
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
// is killed with SIGKILL together with its process group. Output left in the
// pipes by descendants that outlive the child is not waited for. The stdin
// text is stored in an anonymous file before the child starts, so a caller
// killed midway never hands a child half of it, and nothing waits on the
// child to read it.
// While an inherited-stdio child runs, SIGINT and SIGQUIT from the terminal
// are the child's to handle: this process ignores them until it is reaped.
SpawnResult run_process(const SpawnSpec& spec);

// How a child that did not exit cleanly ended, for a person: "exit code: 1",
// "signal: 15", "signal: 9 (killed with its process group at the 900 s
// deadline)", "signal: 9 (killed with its process group after more than N
// bytes of output)", "could not be started: <reason>". `limit` and `cap` are
// the ones the child ran under.
std::string ended_text(const SpawnResult& result, std::optional<std::chrono::milliseconds> limit, std::size_t cap);

// The first executable regular file named `name` in the ':'-separated
// directory list; a name holding '/' is taken as a path. Empty entries are
// skipped rather than read as the working directory.
std::optional<std::string> find_on_path(const std::string& name, const std::string& path_list);

}  // namespace ckiv::platform
