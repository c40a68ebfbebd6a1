#include "hook/transcript_tail.h"

#include <string>

#include "transcript/session_limit_tail.h"

namespace ckiv::hook {

bool transcript_tail_is_session_limit(HookHost& host, std::string_view transcript_path) {
  if (transcript_path.empty()) return false;
  // The newest assistant record decides; the walk stops there.
  bool limited = false;
  host.read_lines_backward(std::string(transcript_path), [&limited](std::string_view line) {
    const auto verdict = transcript::session_limit_verdict(line);
    if (verdict) limited = *verdict;
    return verdict.has_value();
  });
  return limited;
}

}  // namespace ckiv::hook
