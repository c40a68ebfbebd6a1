/*
 * Wraps POSIX file calls in helpers that report failure as values: an errno in SysResult, an
 * OpenFailure, a reason string or an absent optional. RegularFile underlies the bounded readers.
 * It opens without blocking, refuses anything that is not a regular file and records the size at
 * open, and its read_at loops pread over short reads; read_regular_file, read_bounded and
 * read_tail all build on it. Writers create private folders through make_dirs, replace whole files
 * through a hidden temporary renamed into place, or append with a single write. The remaining
 * helpers list folders, read times and keep the standard descriptors occupied.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ckiv::platform {

SysResult<> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // Pipes and full disks can take fewer bytes than asked for; the loop resumes after whatever
    // was written.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string parent_dir(std::string_view path) {
  auto slash = path.rfind('/');
  // "a.txt" gives ".", "/a" gives "/", and "/x/y" gives "/x".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  // A path ending in '/' yields an empty name, which write_file_atomic refuses with EISDIR.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

tl::expected<RegularFile, OpenFailure> RegularFile::open(const std::string& path) {
  // O_NONBLOCK lets a FIFO with no writer open at once instead of hanging, and the kind check
  // below then refuses it. O_NOCTTY keeps a terminal from becoming the controlling terminal.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return tl::unexpected(OpenFailure{OpenFailure::Step::open, errno, 0});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(OpenFailure{OpenFailure::Step::stat, errno, 0});
  // err stays 0 here; the mode is carried so that kind_name can say what was found.
  if (!S_ISREG(st.st_mode)) return tl::unexpected(OpenFailure{OpenFailure::Step::kind, 0, st.st_mode});
  return RegularFile(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::string_view OpenFailure::kind_name() const {
  // open follows symbolic links, so fstat never reports a link; character and block devices both
  // fall through to "a device".
  return S_ISDIR(mode) ? "a directory" : S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket" : "a device";
}

SysResult<std::size_t> RegularFile::read_at(char* buf, std::size_t n, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < n) {
    // pread leaves the file position untouched, which lets read_at be const; offset + got resumes
    // where the last piece stopped.
    const ssize_t r = ::pread(fd_.get(), buf + got, n - got, static_cast<off_t>(offset + got));
    // Zero means end of file, so fewer than n bytes come back.
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

namespace {

// From `offset` to the end as it is now (a file may grow while it is read),
// at most `max_bytes`.
bool read_rest_of(const RegularFile& file, std::uint64_t offset, std::string& out,
                  std::uint64_t max_bytes = UINT64_MAX) {
  constexpr std::size_t STEP = 65536;
  while (max_bytes > 0) {
    // With max_bytes 100000, the first step is 65536 and the second 34464.
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(STEP, max_bytes));
    const std::size_t had = out.size();
    out.resize(had + step);
    const auto got = file.read_at(out.data() + had, step, offset);
    if (!got) return false;
    out.resize(had + *got);
    // A short read means the end of the file as it stands now.
    if (*got < step) return true;
    offset += *got;
    max_bytes -= *got;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string text;
  struct stat st {};
  // The reserve is only a hint: reading goes on until read returns 0, so a file that grows, or one
  // that reports size 0, is still read whole.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_regular_file(const std::string& path) {
  auto file = RegularFile::open(path);
  if (!file) return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(file->size()));
  if (!read_rest_of(*file, 0, text)) return std::nullopt;
  return text;
}

tl::expected<std::optional<BoundedText>, std::string> read_bounded(const std::string& path, std::size_t max_bytes,
                                                                   std::size_t head_bytes) {
  auto file = RegularFile::open(path);
  if (!file) {
    const OpenFailure& failure = file.error();
    // The path exists but is not a regular file; the reason names what it is.
    if (failure.step == OpenFailure::Step::kind) return tl::unexpected(std::string(failure.kind_name()));
    // Nothing at the path, or a file where a folder of it should be: nothing there.
    if (failure.err == ENOENT || failure.err == ENOTDIR) {
      struct stat st {};
      // open followed the link and found nothing, while lstat sees the link itself.
      if (::lstat(path.c_str(), &st) == 0) return tl::unexpected(std::string("a dangling symbolic link"));
      return std::optional<BoundedText>();
    }
    return tl::unexpected("unreadable: " + std::string(std::strerror(failure.err)));
  }
  BoundedText read;
  read.size = file->size();
  // Past the bound only the head is wanted; within it, one byte more tells a
  // file that grew past the bound while it was read.
  const bool over_at_open = file->size() > max_bytes;
  // With max 1000 and an 800-byte file, want is 1001; if the file grows to 1500 during the read,
  // 1001 bytes come back and over is set. A 5000-byte file with head 100 reads only 100 bytes.
  const std::uint64_t want = over_at_open ? std::uint64_t{head_bytes} : std::uint64_t{max_bytes} + 1;
  constexpr std::size_t STEP = 65536;
  // The reserve is capped at one byte past the opened size, so a large bound does not allocate
  // memory that will never be filled.
  read.text.reserve(static_cast<std::size_t>(std::min(want, file->size() + 1)));
  while (read.text.size() < want) {
    const std::size_t had = read.text.size();
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(STEP, want - had));
    read.text.resize(had + step);
    // The file offset equals the bytes already held, because reading always starts at 0.
    const auto got = file->read_at(read.text.data() + had, step, had);
    if (!got) return tl::unexpected("unreadable: " + std::string(std::strerror(got.error())));
    read.text.resize(had + *got);
    if (*got < step) break;
  }
  read.over = over_at_open || read.text.size() > max_bytes;
  // With the default head_bytes of 0, an oversized file comes back with empty text but with over
  // and size set.
  if (read.over && read.text.size() > head_bytes) read.text.resize(head_bytes);
  return std::optional<BoundedText>(std::move(read));
}

SysResult<> make_dirs(const std::string& dir) {
  // An empty path names no folder.
  if (dir.empty()) return tl::unexpected(ENOENT);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? SysResult<>() : tl::unexpected(ENOTDIR);
  std::string parent = parent_dir(dir);
  // Recursion stops at "/", whose parent is itself, and at "." for relative paths.
  if (parent != dir && parent != ".") {
    if (auto made = make_dirs(parent); !made) return made;
  }
  // mkdir masks the mode with the process umask.
  if (::mkdir(dir.c_str(), PRIVATE_DIR_MODE) == 0) return {};
  // Another writer may have made it meanwhile.
  const int err = errno;
  if (err != EEXIST) return tl::unexpected(err);
  if (::stat(dir.c_str(), &st) != 0) return tl::unexpected(errno);
  return S_ISDIR(st.st_mode) ? SysResult<>() : tl::unexpected(ENOTDIR);
}

SysResult<> write_file_atomic(const std::string& path, std::string_view text, NewMode mode) {
  std::string dir = parent_dir(path);
  std::string_view name = file_name(path);
  if (name.empty()) return tl::unexpected(EISDIR);
  if (auto made = make_dirs(dir); !made) return made;
  // A hidden name keeps a half-written file out of every listing by prefix;
  // the name is cut so that ".<name>.XXXXXX" stays under NAME_MAX (255).
  constexpr std::size_t TMP_NAME_KEEP = 200;
  // A 300-byte name keeps its first 200 bytes, giving a 208-byte temporary name.
  std::string tmp = dir + "/." + std::string(name.substr(0, TMP_NAME_KEEP)) + ".XXXXXX";
  // mkostemp replaces the X's in tmp itself, so tmp holds the real name that rename and unlink use
  // below.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.ok()) return tl::unexpected(errno);
  struct stat old {};
  SysResult<> written = write_all(fd.get(), text);
  // mkostemp made it 0600.
  if (written && mode == NewMode::keep_old && ::stat(path.c_str(), &old) == 0 &&
      ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
    written = tl::unexpected(errno);
  }
  // An error reported by close still fails the write, but an earlier error is kept as the reason.
  if (!fd.close() && written) written = tl::unexpected(errno);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = tl::unexpected(errno);
  // On any failure the temporary is removed and the target is left as it was.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

SysResult<> append_file(const std::string& path, std::string_view text) {
  // Non-blocking open: a FIFO without a reader fails at once instead of hanging.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  // A FIFO opened without blocking and with no reader fails with ENXIO; it is reported as EINVAL,
  // like any other non-regular file.
  if (!fd.ok()) return tl::unexpected(errno == ENXIO ? EINVAL : errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return tl::unexpected(EINVAL);
  for (;;) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno);
    // A short append leaves errno untouched; the disk is what ran out.
    if (n != static_cast<ssize_t>(text.size())) return tl::unexpected(ENOSPC);
    return {};
  }
}

std::optional<ReadTail> read_tail(const std::string& path, std::uint64_t offset, std::uint64_t max_bytes) {
  auto file = RegularFile::open(path);
  if (!file) return std::nullopt;
  ReadTail tail;
  const std::uint64_t size = file->size();
  // When the offset lies past the current size, the file was cut short or replaced, so it is read
  // again from the start: an offset of 500 on a 200-byte file reads from 0.
  tail.offset = offset > size ? 0 : offset;
  // The clamp above keeps size - tail.offset from going below zero.
  tail.text.reserve(static_cast<std::size_t>(std::min(size - tail.offset, max_bytes)));
  if (!read_rest_of(*file, tail.offset, tail.text, max_bytes)) return std::nullopt;
  return tail;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

SysResult<> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return tl::unexpected(errno);
  return {};
}

namespace {

std::vector<std::string> list_dir(const std::string& dir, bool regular_only) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // d_type spares a stat call for most entries.
    bool regular = entry->d_type == DT_REG;
    if (regular_only && entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      // Some file systems report DT_UNKNOWN; fstatat with flags 0 follows a link, so a link to a
      // regular file counts as one here.
      regular = ::fstatat(::dirfd(d), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (regular || !regular_only) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace

std::vector<std::string> list_files(const std::string& dir) { return list_dir(dir, true); }

std::vector<std::string> list_entries(const std::string& dir) { return list_dir(dir, false); }

std::optional<std::int64_t> mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // 1 s and 5 ns give 1000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails with EBADF only on a closed descriptor; any other outcome leaves that number
    // alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the lower ones are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // If another number comes back, it is closed so that it does not stay open unused.
    if (opened != -1 && opened != fd) ::close(opened);
  }
}

bool is_null_device(int fd) {
  struct stat st {};
  struct stat null {};
  if (::fstat(fd, &st) != 0 || ::stat("/dev/null", &null) != 0) return false;
  // Comparing device numbers recognises the null device whatever path or descriptor reaches it.
  return S_ISCHR(st.st_mode) && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

}  // namespace ckiv::platform
