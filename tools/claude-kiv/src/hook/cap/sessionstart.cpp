// The capped SessionStart brief: whole when it fits, else its head plus a
// notice, never a pointer alone.
#include "hook/cap/cap.h"
#include "hook/diag.h"
#include "hook/payload.h"

namespace ckiv::hook {

namespace {

constexpr std::string_view FORCED_READ_HEAD =
    "\n\n⚠️ CONTEXT TRUNCATED — your full start-of-session brief (identity, role, live-context, project-context, "
    "resume) is larger than CC's additionalContext limit, so its tail is NOT above. READ the complete brief NOW, "
    "before anything else, with the Read tool:\n    ";
constexpr std::string_view FORCED_READ_TAIL = "\nCritical role / status / resume detail lives ONLY in that file.";

}  // namespace

// Order is head, path, tail, then the priors notice, which may be "".
std::string forced_read_notice(std::string_view path, std::string_view priors) {
  std::string notice;
  notice.reserve(FORCED_READ_HEAD.size() + path.size() + FORCED_READ_TAIL.size() + priors.size());
  notice += FORCED_READ_HEAD;
  notice += path;
  notice += FORCED_READ_TAIL;
  notice += priors;
  return notice;
}

void emit_capped_sessionstart(HookHost& host, std::string_view brief, const std::string& spill_path) {
  if (brief.empty()) return;
  const std::size_t len = brief.size();
  // A brief within the cap goes out whole and no spill file is written.
  if (len <= host.context_cap()) {
    host.emit(sessionstart_envelope(brief));
    return;
  }
  std::string notice;
  if (host.write_file(spill_path, std::string(brief))) {
    // The priors get a quarter of the cap, e.g. 2250 bytes of a 9000 cap.
    const auto priors = host.prior_spills(spill_path);
    notice = forced_read_notice(spill_path, priors_notice(priors, host.context_cap() / PRIORS_SHARE_OF_CAP));
  } else {
    diag(host, "SPILL WRITE FAILED (" + spill_path + ") — the " + std::to_string(len) +
                   " -byte brief had no file to land in; only the essentials prefix reaches this session");
    notice = COULD_NOT_WRITE_NOTICE;
  }
  const std::size_t cap = host.context_cap();
  // The head budget is the cap minus the notice and 16 bytes of slack, e.g. 9000 - 700 - 16 = 8284
  // bytes cut back to the last newline; when the notice and slack reach the cap the budget is 0
  // and only the notice is sent.
  const std::size_t reserved = notice.size() + SESSIONSTART_SLACK;
  const std::size_t budget = cap > reserved ? cap - reserved : 0;
  std::string context(cut_at_line_boundary(brief, budget));
  context += notice;
  host.emit(sessionstart_envelope(context));
}

}  // namespace ckiv::hook
