#pragma once
// Watching processes a test started from outside: whether one still runs, a
// pid file it writes, its end. Bounds are generous: the machine may be loaded.

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/files.h"

namespace ckiv::testing {

// Alive and not a zombie waiting for a reaper that may never come (PID 1 of a container).
inline bool running(pid_t pid) {
  auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The pid a child writes to `path` (a whole line), once it is there.
inline std::optional<pid_t> await_pid(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (auto text = platform::read_file(path); text && !text->empty() && text->back() == '\n') {
      return std::stoi(*text);
    }
    ::usleep(10000);
  }
  return std::nullopt;
}

inline bool ends_soon(pid_t pid) {
  for (int i = 0; i < 2000 && running(pid); ++i) ::usleep(10000);
  return !running(pid);
}

}  // namespace ckiv::testing
