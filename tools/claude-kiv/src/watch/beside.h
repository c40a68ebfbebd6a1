#pragma once
// The watch loop on a thread of its own beside another loop (translate's):
// it never writes that loop's standard output and never makes it wait, except
// for the pull in flight when it is stopped.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "watch/pull.h"

namespace ckiv::watch {

class Beside {
 public:
  // Pulls at once, then every `interval`, until destroyed.
  Beside(WatchWorld world, std::string endpoint_id, std::chrono::milliseconds interval);
  ~Beside();  // stops the loop and waits for the pull in flight
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

 private:
  bool wait();

  WatchWorld world_;
  std::string endpoint_id_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

// The production watcher for translate; its lines go to stderr, one write
// each. Absent, after one line saying why, when the id cannot be watched.
std::unique_ptr<Beside> start_beside(const std::string& endpoint_id, const platform::Environment& env);

}  // namespace ckiv::watch
