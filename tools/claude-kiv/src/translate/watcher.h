#pragma once
// translate lives as long as the core's link to one endpoint's terminal, so it
// runs that endpoint's interrupt and session-limit watcher beside its line loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "watch/beside.h"

namespace ckiv::translate {

using StartWatcher = std::function<std::unique_ptr<watch::Beside>(const std::string& endpoint_id)>;

// The watcher of the endpoint translate currently speaks for.
class WatcherSlot {
 public:
  explicit WatcherSlot(StartWatcher start) : start_(std::move(start)) {}
  // Starts the watcher for a newly known id; a changed id replaces it.
  void follow(const std::optional<std::string>& endpoint_id);
  // Input ended: the watcher stops with it.
  void stop() { running_.reset(); }

 private:
  StartWatcher start_;
  std::optional<std::string> watched_;
  std::unique_ptr<watch::Beside> running_;
};

}  // namespace ckiv::translate
