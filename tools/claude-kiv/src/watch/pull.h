#pragma once
// One pull of the interrupt and session-limit watch for one endpoint, and the
// loop that repeats it. Logic over a small world of effects, so tests hand it
// files, a core and a clock of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "core/core_cmd.h"
#include "watch/document.h"

namespace ckiv::watch {

inline constexpr std::string_view LOG_PREFIX = "claude-kiv watch: ";
// Bounds how late a heal comes after the window it waits for ends.
inline constexpr std::chrono::seconds DEFAULT_INTERVAL{30};

struct NoTranscript {
  std::string where;  // the places looked in
};
using DocumentResult = tl::expected<std::string, std::variant<NoTranscript, DocumentRefused>>;

struct WatchWorld {
  // A state file under the state root; absent when missing or blank.
  std::function<std::optional<std::string>(const std::string& rel)> read_state;
  std::function<bool(const std::string& rel, const std::string& text)> write_state;
  // The digest document of the session's transcript.
  std::function<DocumentResult(const std::string& session_id)> document;
  // Runs `kiv` with the arguments: whether it succeeded, else why not.
  std::function<tl::expected<void, std::string>(const core::Args& args)> run_core;
  std::function<void(const std::string& line)> log;
  // Seconds since the Unix epoch.
  std::function<std::int64_t()> now;
  // The local UTC offset as "+HHMM" or "-HHMM".
  std::function<std::string()> local_offset;
  // Takes the endpoint's one-watcher lock, or answers that it holds it
  // already; false while another watcher holds it.
  std::function<bool(const std::string& endpoint_id)> hold_lock;
};

enum class Pulled {
  Healed,   // the idle mark was made
  Quiet,    // nothing stuck, or stuck and healed before
  Held,     // a session-limit window runs until its deadline
  Skipped,  // no carrier, no transcript, a refused transcript, or a failed idle mark
  Locked,   // another watcher holds the endpoint
};

struct PullResult {
  Pulled pulled = Pulled::Quiet;
  std::string note;          // why, for a skip, a hold or a lock
  bool has_carrier = false;  // the endpoint's session-id carrier was read
};

// Whether an endpoint id can be watched, else why not.
tl::expected<void, std::string> check_endpoint_id(std::string_view endpoint_id);

// One pull: carrier, document, view, hold, decision, latch, heal. Heals are
// logged here; the caller logs the note of other outcomes as it sees fit.
PullResult pull(WatchWorld& world, const std::string& endpoint_id, const std::optional<std::int64_t>& utc_offset);

enum class LoopNotes {
  All,
  // Beside translate, which starts before its session registers and may
  // briefly overlap the translate it replaces: waiting for a carrier or for
  // the other watcher's lock is normal there.
  QuietWhileWaiting,
};

// Pulls at once, then after each `wait` that answers true, until `wait`
// answers false (stop asked) or the session is gone: a carrier seen once and
// now cleared. A note is logged when it changes, a heal always.
void watch_loop(WatchWorld& world, const std::string& endpoint_id, const std::optional<std::int64_t>& utc_offset,
                const std::function<bool()>& wait, LoopNotes notes = LoopNotes::All);

}  // namespace ckiv::watch
