#include "translate/watcher.h"

namespace ckiv::translate {

void WatcherSlot::follow(const std::optional<std::string>& endpoint_id) {
  if (!start_ || !endpoint_id || endpoint_id == watched_) return;
  running_.reset();  // its lock goes first, so the new id's watcher never waits on it
  watched_ = endpoint_id;
  running_ = start_(*endpoint_id);
}

}  // namespace ckiv::translate
