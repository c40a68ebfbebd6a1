/*
 * Reads Linux /proc stat files into ProcRow values. proc_snapshot lists the numeric /proc entries
 * and reads each one, proc_row reads a single pid, and proc_ancestry follows ppid links through
 * repeated proc_row calls. All reading goes through read_stat, which does one bounded read and
 * hands the text to parse_proc_stat. A failed open, read or parse gives no row rather than an
 * error.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/proc_stat.h"
#include "platform/proc_table.h"
#include "text/ascii.h"

namespace ckiv::platform {

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) { return text::parse_unsigned<std::uint32_t>(text); }

constexpr std::string_view EXE_SUFFIX = ".exe";

std::string basename_of(std::string_view comm) {
  std::string name = text::ascii_lowered(comm);
  // Lower-casing first makes the suffix match case-blind: "Foo.EXE" becomes "foo". Only one suffix
  // goes, so "a.exe.exe" becomes "a.exe".
  if (name.ends_with(EXE_SUFFIX)) name.resize(name.size() - EXE_SUFFIX.size());
  return name;
}

std::optional<ProcRow> read_stat(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // pid, comm (at most 64 bytes), state and ppid come first.
  char buf[512];
  ssize_t n;
  do {
    // A single read is enough: a line longer than the buffer loses only later fields, which are
    // never parsed.
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // An empty file (n == 0) or a failed read gives no row.
  if (n <= 0) return std::nullopt;
  return parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<ProcRow> parse_proc_stat(std::string_view line) {
  auto open = line.find('(');
  auto close = line.rfind(')');
  // The pid needs at least one byte and a blank before '('.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || open == 0 ||
      line[open - 1] != ' ') {
    return std::nullopt;
  }
  auto pid = parse_u32(line.substr(0, open - 1));
  // After the comm: " S ppid ".
  auto rest = line.substr(close + 1);
  // rest must start " S " with a non-blank state and hold at least one ppid byte: ") S 1 0 ..."
  // leaves "1 0 ..." and gives ppid 1.
  if (!pid || rest.size() < 4 || rest[0] != ' ' || rest[1] == ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  auto ppid = parse_u32(rest.substr(0, rest.find(' ')));
  if (!ppid) return std::nullopt;
  return ProcRow{*pid, *ppid, basename_of(line.substr(open + 1, close - open - 1))};
}

std::optional<ProcRow> proc_row(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return read_stat(path.c_str());
}

std::vector<ProcRow> proc_ancestry(std::uint32_t start, std::size_t max_rows) {
  std::vector<ProcRow> rows;
  std::uint32_t pid = start;
  while (rows.size() < max_rows) {
    // The seen-pid check ends loops, such as a process listed as its own parent.
    if (std::any_of(rows.begin(), rows.end(), [&](const ProcRow& r) { return r.pid == pid; })) break;
    auto row = proc_row(pid);
    if (!row) break;
    // ppid is taken before the row is moved into the vector.
    pid = row->ppid;
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<ProcRow> proc_snapshot() {
  std::vector<ProcRow> rows;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return rows;
  // Reused across entries so its buffer is allocated once.
  std::string path;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!parse_u32(name)) continue;
    path.assign("/proc/").append(name).append("/stat");
    // A process that exits between the listing and the read is skipped.
    if (auto row = read_stat(path.c_str())) rows.push_back(std::move(*row));
  }
  ::closedir(dir);
  return rows;
}

}  // namespace ckiv::platform
