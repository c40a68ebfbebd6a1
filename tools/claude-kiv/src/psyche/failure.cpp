/*
 * Sorts a failed inner claude turn into a FailureClass and maps it to an exit status and a report
 * line. A refusal signature found in either stream wins on any turn, while the session-gone
 * signature counts only on a resumed turn and only in stderr. For example, stderr "Spend Limit
 * reached" is lowercased to contain "spend limit" and classifies as AccountRefused (exit 96), even
 * on a first turn. The detail and line builders quote bounded tails of both streams.
 */
#include "psyche/failure.h"

#include "text/ascii.h"
#include "text/stream_tail.h"

namespace ckiv::psyche {

std::ostream& operator<<(std::ostream& out, FailureClass failure) {
  switch (failure) {
    case FailureClass::SessionGone: return out << "SessionGone";
    case FailureClass::AccountRefused: return out << "AccountRefused";
    case FailureClass::Generic: break;
  }
  // Reached for Generic and for any value outside the enumerators.
  return out << "Generic";
}

int exit_status(FailureClass failure) {
  switch (failure) {
    case FailureClass::SessionGone: return SESSION_GONE_EXIT;
    case FailureClass::AccountRefused: return ACCOUNT_REFUSED_EXIT;
    case FailureClass::Generic: break;
  }
  return GENERIC_EXIT;
}

FailureClass classify_failure(bool is_first, std::string_view out, std::string_view err) {
  // Both streams are lowercased and joined with a newline, so a signature cannot match text that
  // runs across the boundary between them.
  std::string both = text::ascii_lowered(out);
  both += '\n';
  both += text::ascii_lowered(err);
  for (auto signature : REFUSAL_SIGNATURES) {
    if (both.find(signature) != std::string::npos) return FailureClass::AccountRefused;
  }
  // A first turn is never SessionGone; unless refused, its failure stays Generic.
  if (is_first) return FailureClass::Generic;
  if (text::ascii_lowered(err).find(SESSION_GONE_SIGNATURE) != std::string::npos) return FailureClass::SessionGone;
  return FailureClass::Generic;
}

std::string generic_detail(std::string_view how, std::string_view out, std::string_view err) {
  return "claude exited " + std::string(how) + " — inner stderr tail: " + text::stream_tail(err) +
         " — inner stdout tail: " + text::stream_tail(out);
}

std::string refusal_detail(std::string_view out, std::string_view err) {
  return "inner stderr tail: " + text::stream_tail(err) + " — inner stdout tail: " + text::stream_tail(out);
}

std::string refusal_line(std::string_view id, std::string_view detail) {
  return "PSYCHE_TURN_REFUSED:" + std::string(id) +
         ": the inner Claude Code session was REFUSED for account/credential reasons — this is an "
         "OUTAGE, not a fault: the session and its custody are healthy, nothing is reseeded, and the turn would "
         "have succeeded on a working account. A PERSON must clear it on the account this psyche's Claude Code "
         "config dir bills against. Retrying until then changes nothing. exit " +
         std::to_string(ACCOUNT_REFUSED_EXIT) + " — " + std::string(detail);
}

std::string fail_line(std::string_view id, std::string_view detail) {
  return "PSYCHE_TURN_FAIL:" + std::string(id) + ": " + std::string(detail) +
         " — exiting nonzero (keep custody); the daemon owns retry/reseed (no internal retry)";
}

}  // namespace ckiv::psyche
