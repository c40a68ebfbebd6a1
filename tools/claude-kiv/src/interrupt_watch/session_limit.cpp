/*
 * Recognizes the session-limit banner by its fixed opening words, after skipping leading white
 * space.
 */
#include "interrupt_watch/session_limit.h"

#include "text/unicode.h"

namespace ckiv::interrupt_watch {

namespace {
constexpr std::string_view BANNER_PREFIX = "You've hit your session limit";
}  // namespace

bool is_session_limit_text(std::string_view text) {
  return text::trim_white_space_start(text).starts_with(BANNER_PREFIX);
}

}  // namespace ckiv::interrupt_watch
