/*
 * Builds the production WatchWorld as a set of callbacks over the state directory under home, the
 * transcript files, the core command, the log and the clocks. The options are moved into one
 * shared_ptr so every lambda can keep using them after production_world returns. Each callback
 * that needs state holds its own shared piece: the set of state files already reported as
 * malformed, a one-entry transcript cache, and the watch lock. now and local_offset read the same
 * clock, so a start_at shifts both of them.
 */
#include "watch/world.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include "core/core_runner.h"
#include "core/state_paths.h"
#include "core/state_read.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "text/unicode.h"
#include "transcript/location.h"

namespace ckiv::watch {

namespace {

// The last transcript that was read; it is reused only when the path, the byte size and the mtime
// in nanoseconds all match.
struct DocumentCache {
  std::string path;
  std::uintmax_t size = 0;
  std::int64_t mtime = 0;
  std::string document;
};

// Turns an empty config directory into nullopt, so an empty value counts as unset.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// Takes tm_gmtoff (seconds east of UTC) from localtime_r and prints its sign, then the hours and
// minutes of its magnitude. For example, -25200 is 420 minutes, printed as -0700, and 19800 prints
// as +0530. If localtime_r fails, the result is an empty string.
std::string local_utc_offset(std::int64_t epoch) {
  const auto t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  const long east = tm.tm_gmtoff;
  const long minutes = (east < 0 ? -east : east) / 60;
  char buf[8];
  // The % 100 keeps the hours to two digits, so the text always fits the 8-byte buffer.
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", east < 0 ? '-' : '+', (minutes / 60) % 100, minutes % 60);
  return buf;
}

WatchWorld production_world(WorldOptions options) {
  auto opts = std::make_shared<WorldOptions>(std::move(options));
  const std::string root = core::state_root(platform::home_dir(opts->env));
  WatchWorld world;
  auto said_malformed = std::make_shared<std::set<std::string>>();
  world.read_state = [root, opts, said_malformed](const std::string& rel) -> std::optional<std::string> {
    auto read = core::read_state_file(root, rel);
    // insert(...).second is true only the first time a path is refused, so each malformed file is
    // logged once per world. read.text is returned either way.
    if (read.refusal && said_malformed->insert(rel).second && opts->log) {
      opts->log(std::string(LOG_PREFIX) + *read.refusal);
    }
    return std::move(read.text);
  };
  world.write_state = [root](const std::string& rel, const std::string& text) {
    // The file is written atomically with private permissions; the caller learns only whether the
    // write succeeded.
    return platform::write_file_atomic(root + "/" + rel, text, platform::NewMode::private_file).has_value();
  };
  auto cache = std::make_shared<DocumentCache>();
  world.document = [opts, cache](const std::string& session_id) -> DocumentResult {
    // The candidates are rebuilt on every call, so a transcript that appears after the world was
    // built is still found.
    const auto rungs = transcript::candidates(non_empty(opts->config_dir), opts->env.get("CLAUDE_CONFIG_DIR"),
                                              std::nullopt, platform::home_from(opts->env));
    const auto hit = transcript::locate_in_candidates(rungs, session_id);
    if (!hit) {
      std::string where;
      for (const auto& rung : rungs) where += (where.empty() ? "" : " ") + rung.string();
      return tl::unexpected(NoTranscript{std::move(where)});
    }
    // A transcript that has not changed since the last pull is not read again.
    const std::string path = hit->path.string();
    std::error_code ec;
    const auto size = std::filesystem::file_size(hit->path, ec);
    const auto mtime = platform::mtime_ns(path);
    // If either the size or the mtime cannot be read, the cache is skipped for both the lookup and
    // the store, and the file is read fresh.
    if (!ec && mtime && cache->path == path && cache->size == size && cache->mtime == *mtime) return cache->document;
    auto document = document_from_file(path);
    if (!document) return tl::unexpected(std::move(document.error()));
    if (!ec && mtime) *cache = DocumentCache{path, size, *mtime, *document};
    return std::move(*document);
  };
  // Looked up on PATH at every mark: a watcher outlives installs.
  world.run_core = [opts](const core::Args& args) -> tl::expected<void, std::string> {
    // The core's output is thrown away; only success or the error text is passed on, and
    // core_limit bounds the run.
    return core::CoreRunner(opts->env).output({args, opts->core_limit}).map([](const std::string&) {});
  };
  world.log = [opts](const std::string& line) {
    if (opts->log) opts->log(line);
  };
  const auto started = std::chrono::steady_clock::now();
  world.now = [opts, started]() -> std::int64_t {
    // Without start_at this is wall-clock epoch seconds. With it, the value is start_at plus the
    // steady-clock seconds since the world was built: start_at 1000 with 90 s elapsed gives 1090.
    if (!opts->start_at) return static_cast<std::int64_t>(std::time(nullptr));
    return *opts->start_at +
           std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  };
  // Uses a copy of now, so the offset is worked out for the world's own instant, including a
  // start_at clock.
  world.local_offset = [world_now = world.now] { return local_utc_offset(world_now()); };
  auto lock = std::make_shared<std::optional<platform::FileLock>>();
  // Each call tries once, without waiting, until the lock is acquired; after that it stays in the
  // shared optional and every later call returns true.
  world.hold_lock = [root, lock](const std::string& endpoint_id) {
    if (!*lock) {
      auto got =
          platform::FileLock::acquire(root + "/" + core::watch_lock_rel(endpoint_id), std::chrono::milliseconds(0));
      if (got) lock->emplace(std::move(*got));
    }
    return lock->has_value();
  };
  return world;
}

}  // namespace ckiv::watch
