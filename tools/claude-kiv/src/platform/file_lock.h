#pragma once
// An exclusive advisory lock (flock) on a lock file, held while the object
// lives. The kernel drops it when the process dies, so no lock outlives its holder.

#include <chrono>
#include <optional>
#include <string>

#include "platform/fd.h"

namespace ckiv::platform {

class FileLock {
 public:
  // Creates the file (and its folders) when missing and takes the lock,
  // waiting at most `wait`; absent when it could not be had in time.
  static std::optional<FileLock> acquire(const std::string& path, std::chrono::milliseconds wait);

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace ckiv::platform
