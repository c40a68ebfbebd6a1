#pragma once
// An exclusive advisory lock (flock) on a file, held for the life of the
// object. Locks of separate opens conflict even inside one process.

#include <chrono>
#include <string>

namespace ckiv::platform {

class FileLock {
 public:
  enum class Outcome { Held, Busy, Unavailable };

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating it, mode 0600) and locks the file, retrying for at most
  // `wait`. Busy: another holder kept it that long. Unavailable: the file
  // could not be opened or locked at all.
  Outcome acquire(const std::string& path, std::chrono::milliseconds wait);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace ckiv::platform
