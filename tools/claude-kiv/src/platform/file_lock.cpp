#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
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

tl::expected<FileLock, LockFailure> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  make_dirs(parent_dir(path));
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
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
