/*
 * Reports whether a transcript ends in the session-limit banner. It reads the transcript through
 * the host's read_from at offset 0, and treats an empty path or a failed read as no banner.
 */
#include "hook/transcript_tail.h"

#include <string>

#include "transcript/session_limit_tail.h"

namespace ckiv::hook {

bool transcript_tail_is_session_limit(HookHost& host, std::string_view transcript_path) {
  if (transcript_path.empty()) return false;
  const auto read = host.read_from(std::string(transcript_path), 0);
  if (!read) return false;
  return transcript::ends_in_session_limit_banner(read->text);
}

}  // namespace ckiv::hook
