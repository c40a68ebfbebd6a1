/*
 * Holds answers that press keys until the endpoint's typing gate has been open for a settle
 * period. production_gate_deps wires look_at_gate to the gate file under the home, together with
 * the real clocks and sleep. wait_for_gate polls the gate and measures how long the same opening
 * has lasted by both the hooks' wall clock and its own monotonic clock. answer_through_gate waits
 * only for answers that press keys. On a timeout or an unreadable gate it swaps the answer for a
 * bare commit, parking the message or logging why it was not delivered.
 */
#include "translate/gate_wait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/gate.h"
#include "core/host_process.h"
#include "core/state_paths.h"
#include "platform/files.h"
#include "platform/proc_stat.h"
#include "text/ascii.h"
#include "translate/diag.h"
#include "translate/park.h"

namespace ckiv::translate {

namespace {

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint64_t epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch reads as 0 rather than wrapping around.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool live_claude(const std::string& pid_text) {
  std::vector<platform::ProcRow> rows;
  // Zero or one row: an unparsable pid or a vanished process leaves the list empty for
  // pid_is_live_host.
  if (const auto pid = core::parse_pid(pid_text)) {
    if (auto row = platform::proc_row(*pid)) rows.push_back(std::move(*row));
  }
  return core::pid_is_live_host(rows, pid_text, core::HOST_BASENAMES);
}

std::optional<std::string> read_small(const platform::RegularFile& file, std::size_t max_bytes) {
  // An oversized file is refused before allocating; a short read shrinks the text to what was
  // read.
  if (file.size() > max_bytes) return std::nullopt;
  std::string text(static_cast<std::size_t>(file.size()), '\0');
  const auto got = file.read_at(text.data(), text.size(), 0);
  if (!got) return std::nullopt;
  text.resize(*got);
  return text;
}

}  // namespace

GateDeps production_gate_deps(const platform::Environment& env) {
  GateDeps deps;
  const std::optional<std::string> home = platform::home_dir(env);  // where the hooks' state root is
  // The home is fixed when the deps are built; each look reopens the gate file.
  deps.look = [home](const std::optional<std::string>& endpoint_id) {
    return look_at_gate(home, endpoint_id, live_claude);
  };
  deps.wall_ms = epoch_ms;
  deps.mono_ms = steady_ms;
  deps.sleep_ms = [](std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  if (auto text = env.get("CLAUDE_KIV_GATE_WAIT_S")) {
    const auto seconds = text::parse_unsigned<std::uint64_t>(*text);
    // An unparsable value or one over a day keeps the default bound; "90" gives 90000 ms, and "0"
    // is accepted, meaning a single look.
    if (seconds && *seconds <= std::uint64_t{24} * 3600) deps.bound_ms = *seconds * 1000;
  }
  return deps;
}

GateLook look_at_gate(const std::optional<std::string>& home, const std::optional<std::string>& endpoint_id,
                      const std::function<bool(const std::string& pid)>& alive) {
  if (!home || home->empty() || !endpoint_id || endpoint_id->empty()) return GateLook{.unreadable = true};
  const auto file = platform::RegularFile::open(core::state_root(*home) + "/" + core::gate_rel(*endpoint_id));
  if (!file) {
    // A file where the state root or a folder under it belongs: no hook can keep a gate there.
    const bool through_a_file = file.error().step == platform::OpenFailure::Step::open && file.error().err == ENOTDIR;
    // Any other open failure, such as a missing file, reads as shut rather than unreadable, so the
    // caller keeps waiting.
    return GateLook{.unreadable = through_a_file};
  }
  const auto text = read_small(*file, core::GATE_MAX_BYTES);
  // Content that is too large or cannot be read counts as shut.
  if (!text) return {};
  const auto gate = core::parse_gate(*text);
  if (!gate || !gate->is_open() || !alive(gate->pid)) return {};
  return GateLook{true, gate->since};
}

GateWait wait_for_gate(const GateDeps& deps, const std::optional<std::string>& endpoint_id) {
  const std::uint64_t start = deps.mono_ms();
  // The same opening watched by this clock: the hooks' clock may be off.
  bool watching = false;
  std::uint64_t watched_since = 0;
  std::uint64_t watched_from = 0;
  for (;;) {
    const GateLook look = deps.look(endpoint_id);
    if (look.unreadable) return GateWait::Unreadable;
    const std::uint64_t now = deps.mono_ms();
    std::uint64_t wait = deps.poll_ms;
    if (look.open) {
      // A new since value means the gate shut and reopened between looks, so the local count
      // restarts.
      if (!watching || watched_since != look.since_ms) {
        watching = true;
        watched_since = look.since_ms;
        watched_from = now;
      }
      const std::uint64_t wall = deps.wall_ms();
      // Either clock can prove the settle. Example: settle 250, record age 100 ms, local count 180
      // ms: open_for is 180 and the next sleep is 70.
      const std::uint64_t by_record = wall > look.since_ms ? wall - look.since_ms : 0;
      const std::uint64_t open_for = std::max(by_record, now - watched_from);
      if (open_for >= deps.settle_ms) return GateWait::Open;
      wait = deps.settle_ms - open_for;
    } else {
      // Resetting here makes a reopening with the same since value restart the local count.
      watching = false;
    }
    const std::uint64_t waited = now - start;
    // Checked after the look, so a bound of 0 still looks once and can return Open.
    if (waited >= deps.bound_ms) return GateWait::TimedOut;
    // Sleeps at least 1 ms and never past the bound: with 10 ms of bound left and a poll of 25, it
    // sleeps 10.
    deps.sleep_ms(std::max<std::uint64_t>(1, std::min(wait, deps.bound_ms - waited)));
  }
}

bool presses_keys(const Answer& answer) {
  return std::ranges::any_of(answer, [](const OutputCommand& command) {
    return std::holds_alternative<Key>(command) || std::holds_alternative<Text>(command);
  });
}

Answer answer_through_gate(Answer answer, const HeldEvent& event, const GateDeps& deps, const ParkCallback& park,
                           const DiagLine& diag) {
  if (!presses_keys(answer)) return answer;
  // An empty look means keys are not gated, so the answer goes out unchanged.
  const GateWait waited = deps.look ? wait_for_gate(deps, event.endpoint_id) : GateWait::Open;
  if (waited == GateWait::Open) {
    // Said only now: a line must never claim typing that does not happen.
    if (event.park_refused) diag(PARK_FAILED_LINE);
    return answer;
  }
  const std::string why =
      waited == GateWait::Unreadable
          ? std::string(
                "the endpoint's gate cannot be read (no endpoint id, no home, or a state root that is not a "
                "folder)")
          : "the prompt did not have focus for " + std::to_string(deps.bound_ms / 1000) +
                " s (a dialog, a tool call that may ask, or no live session)";
  const std::string held = std::string(event.where) + ": " + why + " — ";
  // Already in the park: there is nothing left to store, so only a commit.
  if (event.parked) {
    diag(held + "the message waits in the park for the session's next prompt or tool call; no keys typed");
    return {Commit{}};
  }
  // Any answer other than the plain full typing of its envelope is directive keystrokes, which
  // cannot be parked and are dropped.
  if (!event.envelope || answer != commands_for_full_typing(*event.envelope)) {
    diag(held + "its keystrokes (a session directive) were dropped");
    return {Commit{}};
  }
  // Parking now lets the body still reach the session at its next prompt or tool call.
  if (park(*event.envelope)) {
    diag(held + "the message is parked for the session's next prompt or tool call; no keys typed");
    return {Commit{}};
  }
  // Typing it blind could answer a dialog, and holding it would hold every later line.
  const auto sender = envelope_sender(*event.envelope);
  diag(std::string(event.where) + ": the message from " +
       (sender ? log_quote(*sender) : std::string("an unnamed sender")) + " (" +
       std::to_string(event.envelope->size()) + " bytes) was NOT DELIVERED — " + why +
       ", and the park refuses it; answered with no keys");
  return {Commit{}};
}

}  // namespace ckiv::translate
