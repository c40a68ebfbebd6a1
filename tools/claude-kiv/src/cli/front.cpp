/*
 * Routes the first command-line word to a subcommand and runs the `hook` subcommand itself.
 * run_front classifies the word with classify_subcommand. It then prints help, hands the remaining
 * words to run_hook, digest or history, or rejects the word. run_hook reads all of stdin as a JSON
 * payload, builds a host through HookDeps and dispatches the event. It catches every exception as
 * one stderr line, so a hook run always exits 0. HookDeps lets a test replace the environment
 * lookup and the host; production_hook_deps supplies the process environment and ProductionHost.
 */
#include "cli/front.h"

#include <istream>
#include <new>
#include <ostream>

#include "cli/subcommand.h"
#include "digest/command.h"
#include "hook/dispatch.h"
#include "history/history.h"
#include "hook/production_host.h"
#include "platform/environment.h"

namespace ckiv::cli {

// Printed unchanged by run_front for -h, --help and for a run with no words at all.
const std::string_view HELP_TEXT =
    "usage: claude-kiv <subcommand> [arguments]\n"
    "\n"
    "Joins interactive Claude Code sessions to the kiv messaging core.\n"
    "\n"
    "subcommands:\n"
    "  hook <Event>    run as Claude Code's hook for <Event>: JSON payload on stdin,\n"
    "                  answer on stdout; never fails the session\n"
    "  translate       turn core events into keystrokes for the session's terminal\n"
    "  digest          read a session's transcript as input, agent and tool records\n"
    "  history         find and stream a session's transcript\n"
    "  echo-commune    summarise a commune file in a one-shot Claude Code turn\n"
    "  psyche          run one stateless Claude Code turn for an endpoint's mind file\n"
    "  launch          start a named interactive Claude Code session\n"
    "  post-update     reconcile the kivc Claude Code plugin after an update\n"
    "  -h, --help      show this help\n";

namespace {

// Starts every hook diagnostic, both the report_line lines and the non-object payload log line.
constexpr std::string_view HOOK_PREFIX = "claude-kiv hook: ";

// Writes without allocating, so it still works after std::bad_alloc; keeps
// the report on one line.
void report_line(std::ostream& err, std::string_view event, std::string_view what) {
  err << HOOK_PREFIX << "internal error in ";
  // Line feeds and carriage returns become spaces one character at a time, so an event "a\nb" is
  // reported as "a b" on a single line.
  for (char c : event) err.put(c == '\n' || c == '\r' ? ' ' : c);
  err << " (";
  for (char c : what) err.put(c == '\n' || c == '\r' ? ' ' : c);
  err << ") — event abandoned\n";
  err.flush();
}

std::string read_all(std::istream& in) {
  std::string text;
  // A 64 KiB stack buffer; stdin is taken in chunks of this size.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

HookDeps production_hook_deps() {
  return HookDeps{
      [](const char* name) { return platform::Environment{}.get(name); },
      [](std::ostream& out, std::ostream& err) -> std::shared_ptr<hook::HookHost> {
        // The host writes to the same streams run_hook was given.
        return std::make_shared<hook::ProductionHost>(out, err);
      }};
}

// Every path, including a missing event name and any caught exception, returns 0; problems reach
// stderr only.
int run_hook(const std::vector<std::string_view>& args, FrontIo io, const HookDeps& deps) {
  // A hook command without an event name has nothing to answer.
  if (args.empty()) return 0;
  // Taken before the try so every catch handler can name the event.
  std::string_view event = args.front();
  try {
    // The psyche runner's inner turns must not act as the endpoint.
    if (hook::shim_guarded(deps.env("KIV_PSYCHE_TURN"))) return 0;
    // The false argument asks for no exception on malformed input; the is_object check below is
    // what turns such input away.
    auto payload = hook::Payload::parse(read_all(io.in), nullptr, false);
    auto host = deps.make_host(io.out, io.err);
    // The host is built before this check, so the rejection goes through the host's log rather
    // than straight to err.
    if (!payload.is_object()) {
      host->log(std::string(HOOK_PREFIX) + std::string(event) + " payload is not a JSON object — event ignored");
      return 0;
    }
    hook::dispatch(*host, event, payload);
    // Flushed before returning, so the whole answer is on stdout when the hook process ends.
    io.out.flush();
  } catch (const std::bad_alloc&) {
    // Caught before std::exception, which it derives from, so running out of memory gets its own
    // fixed text.
    report_line(io.err, event, "out of memory");
  } catch (const std::exception& e) {
    report_line(io.err, event, e.what());
  } catch (...) {
    report_line(io.err, event, "unknown exception");
  }
  return 0;
}

int run_front(const std::vector<std::string_view>& args, FrontIo io, const HookDeps& deps) {
  std::optional<std::string_view> word;
  // No words leaves the word absent, which classify_subcommand answers as Help.
  if (!args.empty()) word = args.front();
  auto sub = classify_subcommand(word);
  switch (sub.kind) {
    case Subcommand::Kind::Help:
      io.out << HELP_TEXT;
      return 0;
    case Subcommand::Kind::Hook:
      // args is never empty here, because an empty list classifies as Help, so begin() + 1 is in
      // range. Example: {"hook", "Stop"} becomes {"Stop"}.
      return run_hook(std::vector<std::string_view>(args.begin() + 1, args.end()), io, deps);
    case Subcommand::Kind::Digest:
    case Subcommand::Kind::History: {
      const std::vector<std::string_view> rest(args.begin() + 1, args.end());
      // Both transcript subcommands get the same copy of the words after the subcommand word.
      return sub.kind == Subcommand::Kind::Digest ? digest::run_digest(rest, io) : history::run_history(rest, io);
    }
    case Subcommand::Kind::Unknown:
      // A stale hook configuration runs `claude-kiv <Event>`: stay out of the session's way.
      if (hook::is_cc_hook_event(sub.word)) return 0;
      io.err << "claude-kiv: unknown subcommand \"" << sub.word << "\" (see claude-kiv --help)\n";
      // Status 2 marks a usage error.
      return 2;
    default:
      // Only a real subcommand word gets here, so the word as typed names it.
      io.err << "claude-kiv: " << args.front() << " is not available in this build\n";
      // Status 1 for a recognised subcommand that this front does not route.
      return 1;
  }
}

int run_front(const std::vector<std::string_view>& args, FrontIo io) {
  // The production entry point: the same routing with the real environment and host.
  return run_front(args, io, production_hook_deps());
}

}  // namespace ckiv::cli
