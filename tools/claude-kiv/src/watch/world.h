#pragma once
// The watch's world over real files, processes and clocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "watch/pull.h"

namespace ckiv::watch {

// The idle mark is one short command; a hung core must not hold the watcher
// (or the translate it runs in) for long.
inline constexpr std::chrono::milliseconds CORE_LIMIT{5000};

struct WorldOptions {
  platform::Environment env;              // HOME, PATH, CLAUDE_CONFIG_DIR
  std::optional<std::string> config_dir;  // a ccs instance's configuration directory
  std::function<void(const std::string& line)> log;
  // When set, the clock starts at this epoch second and runs on from there.
  std::optional<std::int64_t> start_at;
  std::chrono::milliseconds core_limit = CORE_LIMIT;
};

WatchWorld production_world(WorldOptions options);

// "+HHMM" or "-HHMM": the local zone's offset at that instant.
std::string local_utc_offset(std::int64_t epoch);

}  // namespace ckiv::watch
