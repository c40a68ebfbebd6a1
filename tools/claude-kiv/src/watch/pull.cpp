/*
 * One pull reads the endpoint's session-id carrier, takes the one-watcher lock, builds the digest
 * document of the session's transcript and has interrupt_watch decide whether to heal and whether
 * a session-limit hold applies. A heal marks the endpoint idle through the core; a latch file
 * naming the session is passed to heal_decision and rewritten whenever the latch value it returns
 * differs. watch_loop repeats pulls, logs notes only when they change and stops once a carrier
 * that was seen disappears.
 */
#include "watch/pull.h"

#include <ctime>

#include "core/state_paths.h"
#include "core/state_read.h"
#include "interrupt_watch/watch.h"
#include "text/log_quote.h"
#include "transcript/location.h"

namespace ckiv::watch {

namespace {

std::string line(std::string_view text) { return std::string(LOG_PREFIX) + std::string(text); }

// Seconds since the epoch as UTC text, 0 giving "1970-01-01T00:00:00Z"; if conversion or
// formatting fails, the plain decimal number is shown instead.
std::string utc_text(std::int64_t epoch) {
  const auto t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(epoch);
  char buf[32];
  return std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) > 0 ? std::string(buf) : std::to_string(epoch);
}

// Called only when heal is true; a view with no open interrupt is reported as the session-limit
// case.
std::string why_stuck(const interrupt_watch::DigestView& view) {
  if (view.open_interrupt && view.window_has_session_limit) return "interrupt and session limit past reset+60s";
  if (view.open_interrupt) return "interrupt";
  return "session limit past reset+60s";
}

// A carrier may be damaged: its content is shown quoted and cut short, as a malformed state file's is.
std::string shown_sid(std::string_view sid) { return text::log_quoted_prefix(sid, core::STATE_QUOTE_BYTES); }

PullResult skipped(std::string note, bool has_carrier) { return {Pulled::Skipped, std::move(note), has_carrier}; }

}  // namespace

tl::expected<void, std::string> check_endpoint_id(std::string_view endpoint_id) {
  // The message begins with the quoted id, so each reason reads as the tail of one sentence.
  auto refused = [&](const char* why) { return tl::unexpected("endpoint id " + text::log_quoted(endpoint_id) + why); };
  // C0 controls and DEL are refused before the id is used to name a state file.
  for (unsigned char c : endpoint_id) {
    if (c < 0x20 || c == 0x7f) return refused(" holds a control character");
  }
  if (core::sanitize_state_id(endpoint_id).empty()) {
    return refused(" has no letter, digit, '-', '_' or '.' to name its state by");
  }
  return {};
}

PullResult pull(WatchWorld& world, const std::string& endpoint_id, const std::optional<std::int64_t>& utc_offset) {
  // A missing carrier returns has_carrier false, which watch_loop reads as the session gone once a
  // carrier has been seen.
  const std::string carrier = interrupt_watch::sid_carrier_path(endpoint_id);
  const auto session_id = world.read_state(carrier);
  if (!session_id) {
    return skipped(line("no session id for endpoint " + endpoint_id + " (" + carrier + ") — pull skipped, no heal"),
                   false);
  }
  // Taken only once a session registered, so an unregistered endpoint leaves no files behind.
  if (!world.hold_lock(endpoint_id)) {
    // A locked pull still reports has_carrier true, so a standby watcher keeps running and keeps
    // trying for the lock.
    return {Pulled::Locked, line("another watcher holds endpoint " + endpoint_id + " — this one stands by"), true};
  }
  const std::string& sid = *session_id;
  if (!transcript::is_safe_session_id(sid)) {
    return skipped(line("the carrier of endpoint " + endpoint_id + " holds " + shown_sid(sid) +
                        ", which is no session id — pull skipped, no heal"),
                   true);
  }
  const auto document = world.document(sid);
  if (!document) {
    if (const auto* missing = std::get_if<NoTranscript>(&document.error())) {
      return skipped(line("no transcript for session " + shown_sid(sid) + " of endpoint " + endpoint_id + " under " +
                          missing->where + " — pull skipped, no heal"),
                     true);
    }
    return skipped(line("transcript of session " + shown_sid(sid) + " of endpoint " + endpoint_id + " refused (" +
                        std::get<DocumentRefused>(document.error()).why + ") — pull skipped, no heal"),
                   true);
  }
  const auto view = interrupt_watch::parse_digest_view(*document);
  const std::int64_t now = world.now();
  // An explicit offset wins over the one read from the local clock settings.
  const auto offset = utc_offset ? utc_offset : interrupt_watch::parse_utc_offset(world.local_offset());
  // A negative clock reading is clamped to 0 before the unsigned cast, so it cannot wrap to a huge
  // time.
  const auto hold = interrupt_watch::limit_hold(view, static_cast<std::uint64_t>(now < 0 ? 0 : now), offset);
  // The latch names the session it was set for, so a new session starts unlatched.
  const std::string latch_path = core::watch_latch_rel(endpoint_id);
  // Latched only when the latch file's text equals this session id; a missing latch reads as
  // nullopt and does not match.
  const bool latched = world.read_state(latch_path) == sid;
  auto [heal, latch] = interrupt_watch::heal_decision(view, latched, hold.has_value());

  // Quiet with an empty note is the default outcome; only a heal, a failed mark or a hold changes
  // it below.
  PullResult result{Pulled::Quiet, {}, true};
  if (heal) {
    world.log(line("HEAL (" + why_stuck(*view) + ") — state idle " + endpoint_id + " --session-id " + shown_sid(sid)));
    if (const auto marked = world.run_core(core::state_args("idle", endpoint_id, sid)); !marked) {
      // Not latched: the next pull tries again instead of leaving the endpoint busy for good.
      latch = latched;
      result = skipped(line("idle mark for endpoint " + endpoint_id + " FAILED (" + marked.error() +
                            ") — the next pull tries again"),
                       true);
    } else {
      result.pulled = Pulled::Healed;
    }
  } else if (hold) {
    result = {Pulled::Held,
              line("endpoint " + endpoint_id + " in its session-limit window — held busy until " + utc_text(*hold)),
              true};
  }
  // Written only when the latch value changed; clearing writes an empty text, which read_state
  // then reports as absent.
  if (latch != latched && !world.write_state(latch_path, latch ? sid : "")) {
    world.log(
        line("latch of endpoint " + endpoint_id + " (" + latch_path + ") not written — a later pull may heal again"));
  }
  return result;
}

void watch_loop(WatchWorld& world, const std::string& endpoint_id, const std::optional<std::int64_t>& utc_offset,
                const std::function<bool()>& wait, LoopNotes notes) {
  // last_note is updated after every pull, empty notes included, so a skip that follows a quiet
  // pull is logged again.
  std::string last_note;
  bool carrier_seen = false;
  do {
    const auto result = pull(world, endpoint_id, utc_offset);
    // Before any carrier appears the loop keeps waiting; once one was seen, its loss ends the
    // loop.
    if (carrier_seen && !result.has_carrier) {
      world.log(line("the session of endpoint " + endpoint_id + " is gone (its carrier was cleared) — watcher stops"));
      return;
    }
    carrier_seen = carrier_seen || result.has_carrier;
    // Waiting means no carrier yet or another watcher's lock; in QuietWhileWaiting mode those
    // notes are not logged but still become last_note.
    const bool waiting = !result.has_carrier || result.pulled == Pulled::Locked;
    if (result.note != last_note && !result.note.empty() && !(waiting && notes == LoopNotes::QuietWhileWaiting)) {
      world.log(result.note);
    }
    last_note = result.note;
  } while (wait());
}

}  // namespace ckiv::watch
