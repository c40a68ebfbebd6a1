#pragma once
// The message park, as its writer (translate) and its reader (the hook) both
// know it. Each endpoint has one folder (msg_park_dir) holding one file per
// message, named
//   <ms since the epoch, 13 digits at least>-<sequence, 6 digits at least>.park
// with the envelope exactly as it came. A writer fills a temporary named
// "<final name>.XXXXXX.tmp" and renames it without replacing anything, so a
// ".park" file is always whole. For one writer, names sort in arrival order.
// A reader holds the lock file beside the folder from its drain to its commit.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/state_paths.h"

namespace ckiv::core {

inline constexpr std::string_view PARK_SUFFIX = ".park";
inline constexpr std::string_view PARK_TMP_SUFFIX = ".tmp";
// Park folder names never hold a '.', so no park folder is named like a lock.
inline constexpr std::string_view PARK_LOCK_SUFFIX = ".lock";
// A writer's temporary this old was left by a writer that died: nothing will
// ever rename it.
inline constexpr std::chrono::minutes PARK_LEFTOVER_AGE{10};

std::string park_file_name(std::uint64_t ms, std::uint64_t seq);
// The mkostemps pattern of a park file's temporary; PARK_TMP_SUFFIX follows its X's.
std::string park_tmp_pattern(std::string_view final_path);
// A complete parked message.
bool is_parked_name(std::string_view name);
// The complete parked messages among the names, oldest first.
std::vector<std::string> parked_in_order(std::vector<std::string> names);
// A writer's temporary that has not moved for PARK_LEFTOVER_AGE (this naming
// or the older "<final name>.tmp").
bool is_abandoned_park_temporary(std::string_view name, std::chrono::nanoseconds age);
std::string park_lock_path(std::string_view park_dir);

// Where a body too large to deliver is moved, unread: a folder in the park.
std::string park_set_aside_dir(std::string_view park_dir);
// What stands in the context for such a body: an envelope from its sender
// (read from `head`, the body's first bytes) saying its size and where it lies.
std::string set_aside_envelope(std::string_view head, std::uint64_t size, std::uint64_t limit,
                               std::string_view set_aside_path);
// What stands in the context for a parked entry that cannot be read (`why`: "a
// FIFO", "a dangling symbolic link"...), set aside too: its sender is not known.
std::string unreadable_envelope(std::string_view why, std::string_view set_aside_path);

}  // namespace ckiv::core
