#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/park.h"
#include "core/state_paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "translate/park.h"

namespace ckiv::translate {

namespace {

// Names taken by other writers are skipped; this many in a row means
// something else is wrong.
constexpr int PUBLISH_ATTEMPTS = 1000;

std::string errno_text(int err) { return std::strerror(err); }

// Moves `from` to `to` unless `to` exists; EEXIST when it does.
platform::SysResult<> publish(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return tl::unexpected(errno);
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return tl::unexpected(errno);
  ::unlink(from.c_str());
  return {};
}

std::uint64_t epoch_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

ParkWorld production_park_world() {
  return ParkWorld{[] { return platform::park_home(platform::Environment{}); }, epoch_ms, &PARK_SEQ};
}

tl::expected<void, ParkFailure> park_envelope(const std::optional<std::string>& endpoint_id, std::string_view envelope,
                                              const ParkWorld& world) {
  auto fail = [](std::string why) { return tl::unexpected(ParkFailure{std::move(why)}); };
  if (!endpoint_id || endpoint_id->empty()) return fail("no endpoint id");
  auto home = world.home();
  if (!home) return fail("no home directory (HOME is empty, or HOME and USERPROFILE are unset)");
  const std::string dir = core::msg_park_dir(*home, *endpoint_id);
  const std::uint64_t ms = world.now_ms();
  std::uint64_t seq = world.seq->fetch_add(1, std::memory_order_relaxed);
  std::string path = dir + "/" + core::park_file_name(ms, seq);

  // Unique and exclusive: two writers never share a temporary file.
  std::string tmp = core::park_tmp_pattern(path);
  const int suffix = static_cast<int>(core::PARK_TMP_SUFFIX.size());
  std::string pattern = tmp;
  platform::Fd fd(::mkostemps(tmp.data(), suffix, O_CLOEXEC));
  if (!fd.ok() && errno == ENOENT) {
    if (const auto made = platform::make_dirs(dir); !made) {
      return fail("cannot create " + dir + ": " + errno_text(made.error()));
    }
    tmp = pattern;
    fd = platform::Fd(::mkostemps(tmp.data(), suffix, O_CLOEXEC));
  }
  if (!fd.ok()) return fail("cannot create a file in " + dir + ": " + errno_text(errno));
  auto written = platform::write_all(fd.get(), envelope);
  if (!fd.close() && written) written = tl::unexpected(errno);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + tmp + ": " + errno_text(written.error()));
  }
  platform::SysResult<> published;
  for (int attempt = 0; attempt < PUBLISH_ATTEMPTS; ++attempt) {
    published = publish(tmp, path);
    if (published) return {};
    if (published.error() != EEXIST) break;
    // Another translate for this endpoint took the name: the next number, never a replacement.
    seq = world.seq->fetch_add(1, std::memory_order_relaxed);
    path = dir + "/" + core::park_file_name(ms, seq);
  }
  ::unlink(tmp.c_str());
  return fail("cannot publish " + path + ": " + errno_text(published.error()));
}

}  // namespace ckiv::translate
