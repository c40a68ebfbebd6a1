#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace ckiv::platform {

namespace {
constexpr std::chrono::milliseconds RETRY_STEP{5};
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::Outcome FileLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  release();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Outcome::Unavailable;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return Outcome::Held;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      const bool busy = error == EWOULDBLOCK;
      ::close(fd);
      return busy ? Outcome::Busy : Outcome::Unavailable;
    }
    std::this_thread::sleep_for(RETRY_STEP);
  }
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor of this open drops its lock
  fd_ = -1;
}

}  // namespace ckiv::platform
