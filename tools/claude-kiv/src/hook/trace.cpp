/*
 * Builds a one-line timing trace for one handler run. Each mark appends the whole milliseconds
 * since the previous mark, or since construction for the first mark. finish then logs the event
 * name, the endpoint id and the total time since construction, followed by the marks in the order
 * they were made.
 */
#include "hook/trace.h"

#include <utility>

#include "hook/diag.h"
#include "text/log_quote.h"

namespace ckiv::hook {

namespace {

// duration_cast truncates, so a step of 1.9 ms is shown as 1.
std::string whole_ms(std::chrono::steady_clock::duration elapsed) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

HookTrace::HookTrace() : HookTrace(&Clock::now) {}

// start_ is read once from the clock and copied into last_, so the first mark measures from
// construction.
HookTrace::HookTrace(ClockFn clock) : clock_(std::move(clock)), start_(clock_()), last_(start_) {}

void HookTrace::mark(std::string_view label) {
  const auto now = clock_();
  const auto step = now - last_;
  last_ = now;
  text_ += ' ';
  text_ += label;
  text_ += '=';
  text_ += whole_ms(step);
  text_ += "ms";
}

void HookTrace::finish(HookHost& host, std::string_view event_name, std::string_view endpoint_id) && {
  std::string line = hook_line("TRACE ");
  line += event_name;
  line += " id=";
  // An empty endpoint id is shown as "-" so the id field is never blank in the log line.
  line += endpoint_id.empty() ? std::string("-") : text::log_quoted(endpoint_id);
  line += " total=";
  line += whole_ms(clock_() - start_);
  line += "ms";
  line += text_;
  host.log(line);
}

}  // namespace ckiv::hook
