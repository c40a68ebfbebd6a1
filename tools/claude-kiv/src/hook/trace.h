#pragma once
// The per-step timing trace of one handler run.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

// Per-step timings of one handler run, in whole milliseconds of a monotonic
// clock; the clock is injectable so tests advance it instead of sleeping.
class HookTrace {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;

  HookTrace();  // the process's monotonic clock
  explicit HookTrace(ClockFn clock);
  void mark(std::string_view label);
  void finish(HookHost& host, std::string_view event_name, std::string_view endpoint_id) &&;
  const std::string& text() const { return text_; }

 private:
  ClockFn clock_;
  std::string text_;
  Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace ckiv::hook
