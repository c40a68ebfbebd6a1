#pragma once
// An exclusive advisory lock (flock) on a lock file, held while the object
// lives. The kernel drops it when the process dies, so no lock outlives its holder.

#include <chrono>
#include <optional>
#include <string>

namespace ckiv::platform {

class FileLock {
 public:
  // Creates the file (and its folders) when missing and takes the lock,
  // waiting at most `wait`; absent when it could not be had in time.
  static std::optional<FileLock> acquire(const std::string& path, std::chrono::milliseconds wait);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace ckiv::platform
