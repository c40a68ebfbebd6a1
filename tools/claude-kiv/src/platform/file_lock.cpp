#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "platform/files.h"

namespace ckiv::platform {

namespace {
constexpr std::chrono::milliseconds RETRY_STEP{10};
}

std::optional<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  make_dirs(parent_dir(path));
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(RETRY_STEP);
  }
}

}  // namespace ckiv::platform
