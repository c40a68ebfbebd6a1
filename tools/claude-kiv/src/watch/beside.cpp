/*
 * Runs watch_loop on a thread of its own for one endpoint, waiting between pulls on a condition
 * variable so the destructor can wake it at once. The stop flag is read and written only under the
 * mutex; the destructor sets it, wakes the thread and joins it.
 */
#include "watch/beside.h"

#include <unistd.h>

#include "platform/files.h"
#include "text/log_quote.h"
#include "watch/world.h"

namespace ckiv::watch {

Beside::Beside(WatchWorld world, std::string endpoint_id, std::chrono::milliseconds interval)
    : world_(std::move(world)), endpoint_id_(std::move(endpoint_id)), interval_(interval), thread_([this] {
        try {
          watch_loop(
              world_, endpoint_id_, std::nullopt, [this] { return wait(); }, LoopNotes::QuietWhileWaiting);
        } catch (const std::exception& e) {
          world_.log(std::string(LOG_PREFIX) + "internal error (" + text::one_line(e.what()) + ") — watcher stops");
        }
      }) {}

Beside::~Beside() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// True when the interval passes with no stop asked, so the loop pulls again; false as soon as
// stop_ is set.
bool Beside::wait() {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, interval_, [this] { return stop_; });
}

std::unique_ptr<Beside> start_beside(const std::string& endpoint_id, const platform::Environment& env) {
  // One write(2) per line: the translate loop writes the same stderr from its own thread.
  auto log = [](const std::string& line) { (void)platform::write_all(STDERR_FILENO, text::one_line(line) + "\n"); };
  // An unusable id gives no thread at all, just the one log line.
  if (const auto usable = check_endpoint_id(endpoint_id); !usable) {
    log(std::string(LOG_PREFIX) + usable.error() + " — not watched");
    return nullptr;
  }
  return std::make_unique<Beside>(production_world(WorldOptions{env, std::nullopt, log, std::nullopt}), endpoint_id,
                                  DEFAULT_INTERVAL);
}

}  // namespace ckiv::watch
