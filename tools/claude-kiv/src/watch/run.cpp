/*
 * Parses the watch flags, then runs one pull or a loop of pulls with a wait between them that a
 * signal can end. parse_watch_args reads a flag table whose check functions refuse a bad interval,
 * offset or epoch word while the line is read, so the conversions afterwards can dereference
 * whole_number without testing it. watch_body turns a flag error or an unusable endpoint id into
 * exit 2, builds the production world, and then picks --once or the loop. SignalWait keeps SIGTERM
 * and SIGINT blocked for as long as the loop runs and takes them itself during each wait.
 */
#include "watch/run.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <ostream>

#include "cli/flags.h"
#include "cli/front_flags.h"
#include "interrupt_watch/watch.h"
#include "text/log_quote.h"
#include "watch/pull.h"
#include "watch/world.h"

namespace ckiv::watch {

namespace {

// The upper bound for --interval, in seconds: one day.
constexpr std::int64_t MAX_INTERVAL = 86400;

// Accepts only text that from_chars reads to its very end as a base-10 int64. "30" gives 30, while
// "", "30s", " 30" or an out-of-range value give nullopt. A leading '-' is accepted, so "-5" gives
// -5 and each caller checks its own range.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

tl::expected<void, std::string> check_interval(std::string_view word) {
  const auto seconds = whole_number(word);
  // Both ends are inclusive: "1" and "86400" pass, while "0", "-1" and "86401" are refused. The
  // error quotes the word exactly as it was given.
  if (seconds && *seconds >= 1 && *seconds <= MAX_INTERVAL) return {};
  return tl::unexpected("--interval expects whole seconds from 1 to " + std::to_string(MAX_INTERVAL) + ", not " +
                        std::string(word));
}

// A bad offset is refused, never read as none: without an offset a session limit would heal at once.
tl::expected<void, std::string> check_utc_offset(std::string_view word) {
  // This only validates the word; parse_watch_args parses it again to get the value.
  if (interrupt_watch::parse_utc_offset(word)) return {};
  return tl::unexpected("--utc-offset expects a sign and four digits (-0700, +05:30), not " + std::string(word));
}

tl::expected<void, std::string> check_now(std::string_view word) {
  const auto now = whole_number(word);
  // Zero is allowed and negatives are refused. The value becomes the world's start_at clock.
  if (now && *now >= 0) return {};
  return tl::unexpected("--now expects epoch seconds, not " + std::string(word));
}

// Waits out the interval with SIGTERM and SIGINT blocked and taken here, so a
// signal during a pull ends the loop after it rather than in the middle.
class SignalWait {
 public:
  // old_ keeps the thread's previous mask, so the destructor restores exactly what was there
  // before.
  explicit SignalWait(std::chrono::seconds interval) : interval_(interval) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    // Blocking is what lets sigtimedwait receive these signals. Left unblocked, SIGTERM or SIGINT
    // would take its default action and end the process.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SignalWait() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  // False once a stop signal came.
  bool operator()() const {
    // The deadline is fixed on the steady clock, so a wake-up for any other reason waits only for
    // the time that is left, not for a whole new interval.
    const auto until = std::chrono::steady_clock::now() + interval_;
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return true;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      // Splits what is left into whole seconds and nanoseconds: 2.5 s left gives {2, 500000000}.
      const timespec ts{static_cast<std::time_t>(secs.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
      const int got = sigtimedwait(&set_, nullptr, &ts);
      if (got == SIGTERM || got == SIGINT) return false;
      // EAGAIN means the timeout passed with no signal, so the interval is over. Any other
      // failure, such as EINTR, loops round and waits out the remainder.
      if (got < 0 && errno == EAGAIN) return true;
    }
  }

 private:
  std::chrono::seconds interval_;
  sigset_t set_{};
  sigset_t old_{};
};

// Exit codes: 2 for a flag error or an unusable id, with the usage line printed only for flag
// errors; 0 for help and for a loop that has stopped. With --once, the result is 1 when the pull
// was Skipped or Locked and 0 otherwise.
int watch_body(cli::RunArgs raw, cli::FrontIo io, const platform::Environment& env) {
  const auto parsed = parse_watch_args(raw);
  if (!parsed) {
    io.err << LOG_PREFIX << text::one_line(parsed.error()) << "\nusage: " << USAGE << "\n";
    return 2;
  }
  const auto& args = *parsed;
  if (args.help) {
    io.out << "usage: " << USAGE << "\n";
    return 0;
  }
  if (const auto usable = check_endpoint_id(args.id); !usable) {
    io.err << LOG_PREFIX << usable.error() << " — not watched\n";
    return 2;
  }
  // Each line is made single-line and flushed at once, so every entry reaches stderr whole as soon
  // as it is logged.
  auto log = [&io](const std::string& line) { io.err << text::one_line(line) << "\n" << std::flush; };
  auto world = production_world(WorldOptions{env, args.config_dir, log, args.now});
  if (args.once) {
    const auto result = pull(world, args.id, args.utc_offset);
    if (!result.note.empty()) log(result.note);
    return result.pulled == Pulled::Skipped || result.pulled == Pulled::Locked ? 1 : 0;
  }
  // Built before the loop, so the signals are already blocked when the first pull starts; they are
  // unblocked again after watch_loop returns.
  const SignalWait wait(args.interval);
  watch_loop(world, args.id, args.utc_offset, [&wait] { return wait(); });
  return 0;
}

}  // namespace

// The checks run inside parse_flags, so any value present here has already passed its check. That
// is why *whole_number is dereferenced without a test.
tl::expected<WatchArgs, std::string> parse_watch_args(cli::RunArgs args) {
  WatchArgs parsed;
  std::optional<std::string> id, interval, utc_offset, now;
  const cli::Flag flags[] = {
      {.name = "--id", .value = &id, .required = true},
      {.name = "--once", .on = &parsed.once},
      {.name = "--interval", .value = &interval, .check = check_interval},
      {.name = "--utc-offset", .value = &utc_offset, .check = check_utc_offset},
      {.name = "--config-dir", .value = &parsed.config_dir},
      {.name = "--now", .value = &now, .check = check_now},
  };
  const auto read = cli::parse_flags(args, flags, {.help = cli::HelpWords::Noted});
  if (!read) return tl::unexpected(read.error());
  // With HelpWords::Noted a help word does not stop the parse, so help can arrive together with
  // the other fields already filled in.
  parsed.help = *read == cli::FlagsRead::HelpAsked;
  if (id) parsed.id = *id;
  if (interval) parsed.interval = std::chrono::seconds(*whole_number(*interval));
  if (utc_offset) parsed.utc_offset = interrupt_watch::parse_utc_offset(*utc_offset);
  if (now) parsed.now = whole_number(*now);
  return parsed;
}

int run_watch(cli::RunArgs args, cli::FrontIo io, const platform::Environment& env) {
  return cli::run_guarded(LOG_PREFIX, io, [&] { return watch_body(args, io, env); });
}

int run_watch(cli::RunArgs args, cli::FrontIo io) { return run_watch(args, io, platform::Environment{}); }

}  // namespace ckiv::watch
