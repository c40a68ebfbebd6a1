#pragma once
// An exclusive advisory lock (flock) on a lock file, held while the object
// lives. The kernel drops it when the process dies, so no lock outlives its holder.

#include <chrono>
#include <string>

#include <tl/expected.hpp>

#include "platform/fd.h"

namespace ckiv::platform {

// Why a lock was not had: its file could not be opened or created, flock
// failed, or another holder kept it past the wait. `err` is the errno.
struct LockFailure {
  enum class Kind { open, lock, held };
  Kind kind;
  int err;
  std::chrono::milliseconds waited;
  // What happened, in a few words, for a log line.
  std::string said() const;
};

class FileLock {
 public:
  // Creates the file (and its folders) when missing and takes the lock,
  // waiting at most `wait` for another holder.
  static tl::expected<FileLock, LockFailure> acquire(const std::string& path, std::chrono::milliseconds wait);

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace ckiv::platform
