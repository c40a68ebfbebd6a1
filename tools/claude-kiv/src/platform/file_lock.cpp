#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/files.h"

namespace ckiv::platform {

namespace {
constexpr std::chrono::milliseconds RETRY_STEP{10};
}

std::string LockFailure::said() const {
  switch (kind) {
    case Kind::open: return std::string("its lock file could not be opened (") + std::strerror(err) + ")";
    case Kind::lock: return std::string("its lock could not be taken (") + std::strerror(err) + ")";
    case Kind::held: break;
  }
  return "another holder kept its lock past " + std::to_string(waited.count()) + " ms";
}

namespace {

// A lock file is ours alone and holds nothing: a link, a folder, a FIFO or a
// file shut to us at its path (a crash, a hand edit) is taken away, so one
// bad file cannot stand every later holder down for good.
Fd open_lock_file(const std::string& path) {
  constexpr int FLAGS = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  Fd fd(::open(path.c_str(), FLAGS, 0600));
  struct stat st {};
  if (fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
  const int err = fd.ok() ? EINVAL : errno;
  if (err != ELOOP && err != EISDIR && err != EINVAL && err != EACCES && err != ENXIO) {
    errno = err;
    return Fd(-1);
  }
  fd = Fd(-1);
  if (::lstat(path.c_str(), &st) != 0) return Fd(-1);
  std::error_code ignored;
  if (S_ISDIR(st.st_mode)) {
    std::filesystem::remove_all(path, ignored);
  } else if (!S_ISREG(st.st_mode) || err == EACCES) {
    // A regular file here now is another holder's healed one: never taken away.
    ::unlink(path.c_str());
  }
  Fd again(::open(path.c_str(), FLAGS, 0600));
  if (again.ok() && (::fstat(again.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    errno = EINVAL;
    return Fd(-1);
  }
  return again;
}

}  // namespace

tl::expected<FileLock, LockFailure> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  make_dirs(parent_dir(path));
  Fd fd = open_lock_file(path);
  if (!fd.ok()) return tl::unexpected(LockFailure{LockFailure::Kind::open, errno, wait});
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR)
      return tl::unexpected(LockFailure{LockFailure::Kind::lock, errno, wait});
    if (std::chrono::steady_clock::now() >= deadline) {
      return tl::unexpected(LockFailure{LockFailure::Kind::held, EWOULDBLOCK, wait});
    }
    std::this_thread::sleep_for(RETRY_STEP);
  }
}

}  // namespace ckiv::platform
