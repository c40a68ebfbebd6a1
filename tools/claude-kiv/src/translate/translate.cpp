/*
 * Runs the translate subcommand: flags are parsed, the endpoint id is resolved, then a Stream
 * reads stdin line by line and answers each JSON line with keystroke commands on stdout, flushed.
 * Stream holds the state kept between lines: the pending directive state, the endpoint identity
 * (an "init" line may replace it), a park world built once, and the watcher slot that follows the
 * endpoint id. A line goes through parse, take_init, commands_for_line, answer_through_gate and
 * then write_answer. A line that is too long or nested too deep is judged from its ends and, when
 * it was an event, answered with a bare commit; only a failed write to stdout ends the loop with
 * 1.
 */
#include "translate/translate.h"

#include <algorithm>

#include <istream>
#include <new>
#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/flags.h"
#include "text/json_depth.h"
#include "text/line_reader.h"
#include "translate/diag.h"
#include "translate/dispatch.h"
#include "translate/dropped_line.h"
#include "translate/park.h"

namespace ckiv::translate {

const std::string_view USAGE =
    "usage: claude-kiv translate [--endpoint-id ID]\n"
    "\n"
    "Reads the core's events on stdin, one JSON object per line, and answers each\n"
    "\"event\" line with one JSON array of keystroke commands on stdout. Message\n"
    "bodies are parked for the UserPromptSubmit hook and only a stub is typed.\n"
    "The endpoint id comes from the \"init\" line, else --endpoint-id, else\n"
    "KIV_ENDPOINT_ID.\n";

// The flag table points at parsed.endpoint_id, so parse_flags writes the id straight into it; a
// help request still returns the parsed value, with help set, rather than an error.
tl::expected<TranslateArgs, std::string> parse_translate_args(cli::RunArgs args) {
  TranslateArgs parsed;
  const cli::Flag flags[] = {{.name = "--endpoint-id", .value = &parsed.endpoint_id}};
  const auto read = cli::parse_flags(args, flags, {.help = cli::HelpWords::Noted});
  if (!read) return tl::unexpected(read.error());
  parsed.help = *read == cli::FlagsRead::HelpAsked;
  return parsed;
}

TranslateDeps production_translate_deps() {
  auto world = production_park_world();
  platform::Environment env;
  TranslateDeps deps{env, world.now_ms, &PARK_SEQ, MAX_LINE_BYTES, production_gate_deps(env)};
  // The factory captures its own copy of the environment, so the returned deps hold nothing that
  // refers to this function's locals.
  deps.start_watcher = [env = deps.env](const std::string& endpoint_id) {
    return watch::start_beside(endpoint_id, env);
  };
  return deps;
}

namespace {

// What arrives between answers is small; a line grows the buffer as it needs.
constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;

// An empty string counts as absent, so an empty --endpoint-id falls through to KIV_ENDPOINT_ID,
// and an empty variable leaves the id unknown.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The envelope of an event line, as the dispatcher read it.
std::optional<std::string_view> envelope_of(const nlohmann::json& line) {
  // The view points into `line`'s own string and is only good while that json value lives; a
  // non-object line or a non-string envelope yields nothing.
  if (!line.is_object()) return std::nullopt;
  auto it = line.find("envelope");
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Absent, non-string and empty all yield nullopt, so an init line carrying "endpoint_id":"" keeps
// the id already known.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return non_empty(it->get<std::string>());
}

// park_ and diag_ capture `this`, so the callbacks handed to the dispatcher and the gate act on
// this Stream's own flags and stderr.
class Stream {
 public:
  Stream(cli::FrontIo io, const TranslateDeps& deps, std::optional<std::string> endpoint_id)
      : io_(io), deps_(deps), watcher_(deps.start_watcher) {
    self_.endpoint_id = std::move(endpoint_id);
    auto home = platform::park_home(deps.env);  // read once: the environment does not change
    world_.home = [home] { return home; };
    world_.now_ms = deps.now_ms;
    // A null park_seq in the deps falls back to the process-wide PARK_SEQ counter.
    world_.seq = deps.park_seq != nullptr ? deps.park_seq : &PARK_SEQ;
    park_ = [this](std::string_view envelope) { return park(envelope); };
    diag_ = [this](std::string_view line) { say(line); };
  }

  int run() {
    // The watcher starts for the id known from the flag or the environment, before any input; an
    // init line may move it to another id later.
    watcher_.follow(self_.endpoint_id);
    text::StreamSource source(io_.in);
    text::LineReader reader(source, deps_.max_line, text::LineEnd::Lf, READ_CHUNK);
    for (;;) {
      const auto got = reader.next();
      // A read error ends the run like end of input does, with status 0, after the watcher is
      // stopped.
      if (got.kind == text::LineReader::Kind::End || got.kind == text::LineReader::Kind::Error) {
        watcher_.stop();
        return 0;
      }
      // Counted before the too-long check, so the numbers in diagnostics match the input lines,
      // skipped lines included.
      ++line_no_;
      if (got.kind == text::LineReader::Kind::TooLong) {
        if (!drop(got)) return 1;
        continue;
      }
      if (!handle(got.line, got.unterminated)) return 1;
    }
  }

 private:
  std::string where() const { return std::string(DIAG_PREFIX) + "line " + std::to_string(line_no_); }

  void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    io_.err.write(text.data(), static_cast<std::streamsize>(text.size()));
    io_.err.flush();
  }

  // Sets parsed_ or park_refused_ for the line being handled; handle clears both before dispatch.
  // A success does not clear last_park_failure_, so the same cause coming back after successful
  // parks is not reported again.
  bool park(std::string_view envelope) {
    const auto parked = park_envelope(self_.endpoint_id, envelope, world_);
    if (parked) {
      parked_ = true;
      return true;
    }
    park_refused_ = true;
    // The cause once, not once per message while it lasts.
    if (parked.error().why != last_park_failure_) {
      say(std::string(DIAG_PREFIX) + "msg park: " + log_quote(parked.error().why));
      last_park_failure_ = parked.error().why;
    }
    return false;
  }

  // False when the answers can no longer be written.
  bool handle(std::string_view line, bool unterminated) {
    // A bare "\r" is what remains of an empty CRLF line once LF is the line end; neither kind is
    // answered.
    if (line.empty() || line == "\r") return true;
    // A line of brackets costs the parser far more than its size: one pass first.
    if (!text::json_depth_within(line, text::MAX_OUTSIDE_JSON_DEPTH)) {
      // Both ends are cut to 4096 bytes: for a 10000-byte line the head is bytes 0–4095 and the
      // tail starts at byte 5904; a line shorter than 4096 gives the whole line as both.
      constexpr std::size_t ENDS = 4096;
      return drop_unread(where() + " nests deeper than " + std::to_string(text::MAX_OUTSIDE_JSON_DEPTH) + " levels",
                         line.substr(0, ENDS), line.substr(line.size() - std::min(line.size(), ENDS)), line.size());
    }
    // Failures past parsing (dispatch, gate, rendering) skip the line unanswered and keep the loop
    // running; only a failed write stops it.
    try {
      nlohmann::json value;
      try {
        value = nlohmann::json::parse(line);
      } catch (const nlohmann::json::exception& e) {
        say(where() + (unterminated ? " (input ended inside it)" : "") + " is not JSON (" + log_quote(e.what()) +
            ") — skipped");
        return true;
      }
      // Taken before dispatch, so an init line's id and node are already in self_ when that same
      // line's commands are worked out.
      if (value.is_object()) take_init(value);
      const EventContext ctx{park_, self_, diag_};
      // Cleared per line, so the HeldEvent below sees only this line's park outcome; `before`
      // keeps the pending state so it can be restored.
      parked_ = false;
      park_refused_ = false;
      Pending before = pending_;
      Answer answer = commands_for_line(pending_, ctx, value);
      // An empty answer writes nothing: the line gets no reply at all.
      if (answer.empty()) return true;
      const std::string here = where();
      // Measured before the gate, so the check after it can tell whether the gate took the keys
      // away.
      const bool keys = presses_keys(answer);
      answer = answer_through_gate(std::move(answer),
                                   HeldEvent{self_.endpoint_id, envelope_of(value), parked_, here, park_refused_},
                                   deps_.gate, park_, diag_);
      // A directive whose keys were dropped leaves the state as it found it.
      if (keys && !presses_keys(answer)) pending_ = std::move(before);
      return write_answer(answer);
    } catch (const std::bad_alloc&) {
      say(where() + ": out of memory — line skipped");
    } catch (const std::exception& e) {
      say(where() + ": internal error (" + log_quote(e.what()) + ") — line skipped");
    }
    return true;
  }

  // False when the answer could not be written.
  bool write_answer(const Answer& answer) {
    // A closed or failed stdout shows only in the stream's state after the flush; false then ends
    // run() with 1.
    std::string text = render_answer(answer);
    text += '\n';
    io_.out.write(text.data(), static_cast<std::streamsize>(text.size()));
    io_.out.flush();
    if (!io_.out) {
      say(where() +
          ": standard output is closed — its answer was not delivered (a parked body stays "
          "for the hook's next drain); stopping");
      return false;
    }
    return true;
  }

  // A line too long to read.
  bool drop(const text::LineReader::Got& got) {
    // The reader keeps only the head and tail of a too-long line, so those and its full byte count
    // are what drop_unread works from.
    return drop_unread(
        where() + " is longer than " + std::to_string(deps_.max_line) + " bytes (" + std::to_string(got.bytes) + ")",
        got.head, got.tail, got.bytes);
  }

  // A line that cannot be parsed safely, told from its ends: an event still
  // gets its commit, or the core would wait for it; its message is named, as
  // it is lost.
  bool drop_unread(const std::string& why, std::string_view head, std::string_view tail, std::uint64_t bytes) {
    // read_dropped_line decides from the head and tail alone whether the line was an event and who
    // sent it.
    const auto dropped = read_dropped_line(head, tail);
    if (!dropped.is_event) {
      say(why + " — skipped unread and not answered");
      return true;
    }
    say(why + " — the message from " +
        (dropped.sender ? log_quote(*dropped.sender) : std::string("an unreadable sender")) + " in it (" +
        std::to_string(bytes) + " bytes) is DROPPED undelivered; the event is answered with a bare commit");
    // The bare commit skips the gate but still goes through write_answer, so a closed stdout stops
    // the loop here too.
    return write_answer(Answer{Commit{}});
  }

  // Acts only on lines whose "type" is the string "init"; each member replaces its value only when
  // present and non-empty, and follow restarts the watcher only when the id really changed.
  void take_init(const nlohmann::json& value) {
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "init") return;
    if (auto id = string_member(value, "endpoint_id")) self_.endpoint_id = std::move(id);
    if (auto node = string_member(value, "node")) self_.node = std::move(node);
    watcher_.follow(self_.endpoint_id);
  }

  cli::FrontIo io_;
  // A reference: the TranslateDeps must outlive the Stream, which holds for both run_translate
  // overloads.
  const TranslateDeps& deps_;
  ParkWorld world_;
  Self self_;
  Pending pending_;
  ParkCallback park_;
  DiagLine diag_;
  std::uint64_t line_no_ = 0;
  std::string last_park_failure_;
  bool parked_ = false;        // this line's envelope went to the park
  bool park_refused_ = false;  // this line's envelope was turned down by the park
  WatcherSlot watcher_;        // last: stopped first, before what the loop owns
};

}  // namespace

// Exit codes: 2 for bad arguments, 0 for help or end of input, 1 for an unwritable stdout or an
// exception. The id is taken from the flag, else from KIV_ENDPOINT_ID; an init line may replace
// either.
int run_translate(cli::RunArgs args, cli::FrontIo io, const TranslateDeps& deps) {
  try {
    const auto parsed = parse_translate_args(args);
    if (!parsed) {
      io.err << DIAG_PREFIX << parsed.error() << " (see claude-kiv translate --help)\n";
      return 2;
    }
    const auto& opts = *parsed;
    if (opts.help) {
      io.out << USAGE;
      io.out.flush();
      return 0;
    }
    auto endpoint_id = non_empty(opts.endpoint_id);
    if (!endpoint_id) endpoint_id = non_empty(deps.env.get("KIV_ENDPOINT_ID"));
    Stream stream(io, deps, std::move(endpoint_id));
    return stream.run();
  } catch (const std::bad_alloc&) {
    io.err << DIAG_PREFIX << "out of memory — stopping\n";
  } catch (const std::exception& e) {
    io.err << DIAG_PREFIX << "internal error (" << log_quote(e.what()) << ") — stopping\n";
  } catch (...) {
    io.err << DIAG_PREFIX << "internal error — stopping\n";
  }
  // Reached only from the catch blocks above, so the error line goes out before the exit with 1.
  io.err.flush();
  return 1;
}

// The temporary deps live until the end of this full expression, which covers the whole run.
int run_translate(cli::RunArgs args, cli::FrontIo io) { return run_translate(args, io, production_translate_deps()); }

}  // namespace ckiv::translate
