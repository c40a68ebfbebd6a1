#pragma once
// Small file-system helpers over POSIX calls. Failures are values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/fd.h"

namespace ckiv::platform {

// Done, or the errno that says why not.
template <typename T = void>
using SysResult = tl::expected<T, int>;

// Mode of every directory created on demand: the adapter's files are private.
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;

// Why a regular file could not be had: open(2) or fstat(2) failed with
// `err`, or the path names something else (`mode`).
struct OpenFailure {
  enum class Step { open, stat, kind };
  Step step;
  int err;
  unsigned mode;
  // "a directory", "a FIFO", "a socket" or "a device", for Step::kind.
  std::string_view kind_name() const;
};

// A regular file open for reading. Opening never blocks and refuses
// anything else (a FIFO, a device, a directory): a path from outside must
// not hang the hook or feed it an endless stream.
class RegularFile {
 public:
  static tl::expected<RegularFile, OpenFailure> open(const std::string& path);

  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // Up to `n` bytes at `offset` into `buf`: fewer only at the end of the
  // file; errno on a read error.
  SysResult<std::size_t> read_at(char* buf, std::size_t n, std::uint64_t offset) const;

 private:
  RegularFile(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  Fd fd_;
  std::uint64_t size_;
};

// The whole file, or absent when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);
// The same for a regular file only; anything else is refused without blocking.
std::optional<std::string> read_regular_file(const std::string& path);

// A regular file read with a bound. Absent when nothing is at the path; else
// its whole text when it holds at most `max_bytes`, or (`over`) only its first
// `head_bytes`, nothing past them read however large it is or grows while
// read. Anything else fails with why, in a few words ("a FIFO", "a dangling
// symbolic link", "unreadable: Permission denied"); nothing blocks.
struct BoundedText {
  std::string text;
  bool over = false;
  std::uint64_t size = 0;  // as it was opened
};
tl::expected<std::optional<BoundedText>, std::string> read_bounded(const std::string& path, std::size_t max_bytes,
                                                                   std::size_t head_bytes = 0);

// Writes the whole text to the descriptor, across short writes and EINTR.
SysResult<> write_all(int fd, std::string_view text);

// Creates the directory and any missing parents with PRIVATE_DIR_MODE.
SysResult<> make_dirs(const std::string& dir);

// What a replaced file's mode becomes: the old file's, or owner read and write only.
enum class NewMode { keep_old, private_file };

// Replaces the file's whole content through a temporary file in the same
// directory renamed over it, so a reader sees the old or the new text, never
// half. Missing parent directories are created.
SysResult<> write_file_atomic(const std::string& path, std::string_view text, NewMode mode = NewMode::keep_old);

// Appends the text with a single write(2) to a regular file opened in append
// mode, created when absent. Anything else (a FIFO, a device) is refused
// without blocking, with EINVAL.
SysResult<> append_file(const std::string& path, std::string_view text);

struct ReadTail {
  std::string text;
  std::uint64_t offset = 0;
};
// From the offset to the end of a regular file, at most `max_bytes` of it; a
// file shorter than the offset is read from offset 0.
std::optional<ReadTail> read_tail(const std::string& path, std::uint64_t offset, std::uint64_t max_bytes = UINT64_MAX);

// True when the path names a directory (symbolic links followed).
bool is_directory(const std::string& path);

// Removes one file.
SysResult<> remove_file(const std::string& path);

// Names of the regular files in the directory (unsorted); empty when it
// cannot be listed.
std::vector<std::string> list_files(const std::string& dir);
// Names of everything in the directory but "." and ".." (unsorted), whatever
// each is; empty when it cannot be listed.
std::vector<std::string> list_entries(const std::string& dir);

// Modification time in nanoseconds since the epoch.
std::optional<std::int64_t> mtime_ns(const std::string& path);

// The directory part of a path ("." when it has none) and its last segment.
std::string parent_dir(std::string_view path);

// Opens each closed standard stream (0, 1, 2) on /dev/null, so that no file
// this process opens later takes its number and receives what it prints.
void open_closed_standard_streams();
// Whether `fd` is the null device: nothing written there reaches anyone.
bool is_null_device(int fd);
std::string_view file_name(std::string_view path);

}  // namespace ckiv::platform
