/*
 * Tests the production hook host against a sandbox whose fake core is scripted and records each
 * call's arguments, stdin and environment. The areas covered are running core commands, state and
 * spill files, the message park, exporting to the session env file, and process facts. Running
 * commands includes time limits, a per-run budget, over-long argument lists, a missing executable,
 * and killing a hung core with its children. The park tests cover draining, committing and setting
 * aside unreadable or oversized entries. Each host copies the sandbox's kiv path and environment
 * into its options when it is built, so a test that edits the environment rebuilds the host before
 * relying on the change. Hosts write answers to `out` and diagnostics to `err`, both string
 * streams the tests read back.
 */
#include "hook/production_host.h"
#include "hook/host_policy.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/park.h"
#include "core/state_paths.h"
#include "core/stub.h"
#include "e2e/harness.h"
#include "hook/cap/cap.h"
#include "hook/core_calls.h"
#include "hook/delivery.h"
#include "hook/events/handlers.h"
#include "support/hostile_files.h"

namespace ckiv::hook {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The seam's contract (blank state, park drain and commit, prior spills, the
// send stream, pid liveness, reads) is held for both hosts in
// tests/hook/host_contract_test.cpp; these are the production host's own.

// A ProductionHost over a sandbox: the fake core by path, the sandbox's environment.
struct HostWorld {
  // Builds the host at once so every test starts with one ready.
  explicit HostWorld(std::chrono::milliseconds limit = CORE_TIME_LIMIT) { remake(limit); }
  // Replaces the host with one built from the sandbox's current environment. A test calls this
  // after `set_env` or `unset_env`, because a host already built keeps the environment it was
  // given.
  void remake(std::chrono::milliseconds limit = CORE_TIME_LIMIT) {
    host = std::make_unique<ProductionHost>(
        out, err, hook_policy(), ProductionOptions{box.kiv_path(), limit, CORE_OUTPUT_CAP, box.environment()});
  }
  // The sandbox is declared first because the host's options are read from it.
  e2e::Sandbox box;
  // `out` and `err` are declared above `host` so they outlive it: members are destroyed in reverse
  // order, so the host, which holds these streams, goes first.
  std::ostringstream out;
  std::ostringstream err;
  std::unique_ptr<ProductionHost> host;
};

// Keeps only the permission bits, including setuid, setgid and sticky. A path that cannot be
// stat'ed gives 0, so a missing folder fails a check for 0700 rather than passing it.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Only exit status 0 yields an answer, and the answer is stdout alone: the stderr "chatter" never
// joins it. A core exiting 1 gives nullopt even though it printed "x". An unscripted command still
// answers "", not nullopt. The optional stdin argument is what the core reads, and its absence
// means empty stdin.
TEST(ProductionHostCore, RunCoreAnswersStdoutOnlyWhenTheCoreSucceeds) {
  HostWorld w;
  w.box.reply("whoami --json", "{\"id\":\"ep-1\"}\n", "chatter", 0)
      .reply("api --adapter claude-kiv state", "x", "no", 1);
  EXPECT_EQ(run_core(*w.host, {"whoami", "--json"}), "{\"id\":\"ep-1\"}\n");
  EXPECT_EQ(run_core(*w.host, {"api", "--adapter", "claude-kiv", "state", "ep-1", "idle"}, std::string("{\"v\":1}")),
            std::nullopt);
  EXPECT_EQ(run_core(*w.host, {"unscripted"}), "");
  auto calls = w.box.kiv_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, "whoami --json");
  EXPECT_EQ(calls[0].stdin_text, "");
  EXPECT_EQ(calls[1].args, "api --adapter claude-kiv state ep-1 idle");
  EXPECT_EQ(calls[1].stdin_text, "{\"v\":1}");
}

// Two oversized cases are refused before anything is spawned, so the recorded calls stay empty.
// One single argument of 200000 bytes is refused with a logged line that names the command's
// leading words, not the long value. Twenty arguments of 100000 bytes each are each of a legal
// size but too large together; they come back as a start failure carrying E2BIG.
TEST(ProductionHostCore, AnArgumentListTooLongForTheKernelIsRefusedNotSpawned) {
  HostWorld w;
  const std::string long_id(200000, 's');
  EXPECT_EQ(run_core(*w.host, {"api", "--adapter", "claude-kiv", "bind", "ep-1", "--session-id", long_id}),
            std::nullopt);
  EXPECT_THAT(w.box.kiv_calls(), IsEmpty());
  EXPECT_EQ(w.err.str(), "claude-kiv hook: " + w.box.kiv_path() +
                             " api --adapter not run — an argument of 200000 bytes is too long for a command line\n");
  // Many arguments of a legal size can still add up to too much.
  EXPECT_FALSE(try_run_core(*w.host, Args(20, std::string(100000, 'a'))).has_value());
  // The member `run_core` gives a structured end (`how`, `code`) where the free helpers give only
  // an optional or an error text.
  const auto refused = w.host->run_core({Args(20, std::string(100000, 'a'))});
  EXPECT_EQ(refused.how, CoreEnd::StartFailed);
  EXPECT_EQ(refused.code, E2BIG);
  EXPECT_EQ(try_run_core(*w.host, {long_id}),
            CoreResult(tl::unexpect, w.box.kiv_path() + " could not be started: " + std::strerror(E2BIG)));
  EXPECT_THAT(w.box.kiv_calls(), IsEmpty());
}

// Gone, or a zombie waiting for its new parent: either way it runs no more.
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// The fake core backgrounds a `sleep 30` that inherits its stdout and stderr pipes, records that
// grandchild's pid, then sleeps itself. With a 500 ms limit the call must return well within 5 s.
// That proves the host does not wait for the pipes to close. The grandchild must also stop soon
// after, so it is killed along with the core.
TEST(ProductionHostCore, AHungCoreAndTheGrandchildHoldingItsPipesAreKilledTogether) {
  HostWorld w;
  const std::string script = w.box.root() + "/hanging-kiv";
  const std::string pid_file = w.box.root() + "/grandchild.pid";
  ASSERT_TRUE(platform::write_file_atomic(script, "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file + "'\nsleep 30\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  ProductionHost host(w.out, w.err, hook_policy(),
                      ProductionOptions{script, 500ms, CORE_OUTPUT_CAP, w.box.environment()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_core(host, {"whoami"}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the grandchild's open pipes must not hold the hook";
  const auto grandchild = platform::read_file(pid_file);
  ASSERT_TRUE(grandchild.has_value());
  const auto pid = static_cast<pid_t>(std::stol(*grandchild));
  // Allows up to about one second (50 polls of 20 ms) for the kill to take effect before
  // asserting.
  for (int i = 0; i < 50 && process_runs(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_runs(pid)) << "no process of the core outlives the hook run";
}

// The first call adds `RUK_SESSION_ID` and strips both ambient KIV_ variables, so it sees only the
// added one. The second call adds `KIV_ADAPTER` on top of the ambient pair. Both ambient variables
// come from the sandbox, and they reach the host only because of the `remake` that follows.
TEST(ProductionHostCore, EnvironmentEditsReachTheCore) {
  HostWorld w;
  w.box.set_env("KIV_ENDPOINT_ID", "ep-ambient").set_env("KIV_AGENT_ID", "ag-1");
  w.remake();
  run_core_with_env(*w.host, {"whoami", "--json"}, std::nullopt, {{"RUK_SESSION_ID", "s-1"}},
                    {"KIV_ENDPOINT_ID", "KIV_AGENT_ID"});
  run_core(*w.host, {"--version"}, std::nullopt, {{"KIV_ADAPTER", "claude-kiv"}});
  auto calls = w.box.kiv_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"RUK_SESSION_ID", "s-1"}}));
  EXPECT_EQ(calls[1].env,
            (std::map<std::string, std::string>{
                {"KIV_ADAPTER", "claude-kiv"}, {"KIV_AGENT_ID", "ag-1"}, {"KIV_ENDPOINT_ID", "ep-ambient"}}));
}

// On success the answer is stdout. On failure the error is the core's stderr, trimmed of its
// leading spaces and trailing newline and then quoted; the "partial" stdout is dropped. A core
// that failed with no stderr is described by its exit status instead.
TEST(ProductionHostCore, TryRunCoreNamesWhyItFailed) {
  HostWorld w;
  w.box.reply("api --adapter claude-kiv bind", "BOUND\n")
      .reply("api --adapter claude-kiv boundary", "partial", "  boundary refused: stale prior session\n", 3)
      .reply("api --adapter claude-kiv worker-start", "", "", 4);
  EXPECT_EQ(try_run_core(*w.host, {"api", "--adapter", "claude-kiv", "bind"}), CoreResult("BOUND\n"));
  EXPECT_EQ(try_run_core(*w.host, {"api", "--adapter", "claude-kiv", "boundary"}),
            CoreResult(tl::unexpect, "\"boundary refused: stale prior session\""));
  auto silent = try_run_core(*w.host, {"api", "--adapter", "claude-kiv", "worker-start"});
  ASSERT_FALSE(silent.has_value());
  EXPECT_THAT(silent.error(), HasSubstr("exited with status 4"));
}

// `hang("api", 30)` makes every api command stall for 30 s. With a 400 ms limit, the plain, send
// and try forms are each killed. All three together finish well within 6 s. The log names the
// limit in milliseconds, and the structured end is TimedOut.
TEST(ProductionHostCore, AHungCoreIsKilledAtTheLimit) {
  HostWorld w(400ms);
  w.box.hang("api", 30);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_core(*w.host, {"api", "--adapter", "claude-kiv", "poll"}), std::nullopt);
  EXPECT_EQ(run_core_send(*w.host, {"api", "send"}, std::string("body")), std::nullopt);
  auto failed = try_run_core(*w.host, {"api", "--adapter", "claude-kiv", "bind"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("did not finish in time"));
  EXPECT_THAT(w.err.str(), HasSubstr("killed after 400 ms"));
  EXPECT_EQ(w.host->run_core({{"api", "four"}}).how, CoreEnd::TimedOut);
}

// The per-command limit is 1500 ms and the whole run's budget is 2000 ms. "one" uses 1500 ms.
// "two" gets only the roughly 500 ms that remain and is killed then. "three" finds the budget
// spent and is never started. The total stays under 2900 ms, where a fresh limit for each command
// would need 3 × 1500 = 4500 ms.
TEST(ProductionHostCore, AHungCoreCostsOneRunBudgetNotOneLimitPerCommand) {
  e2e::Sandbox box;
  box.hang("api", 30);
  std::ostringstream out;
  std::ostringstream err;
  ProductionHost host(out, err, hook_policy(),
                      ProductionOptions{box.kiv_path(), 1500ms, CORE_OUTPUT_CAP, box.environment(), 2000ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_core(host, {"api", "one"}), std::nullopt);
  EXPECT_EQ(run_core(host, {"api", "two"}), std::nullopt);
  const auto third = try_run_core(host, {"api", "three"});
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_LT(spent, 2900ms) << "the second command gets only what is left, the third none";
  ASSERT_FALSE(third.has_value());
  EXPECT_THAT(third.error(), HasSubstr("time for core commands is spent"));
  EXPECT_EQ(host.run_core({{"api", "four"}}).how, CoreEnd::BudgetSpent);
  // A loaded machine may kill a command before the fake core logs it; what
  // matters is that the spent budget ran nothing more.
  for (const auto& call : box.kiv_calls()) EXPECT_NE(call.args, "api three") << "a spent budget runs nothing";
  // A command refused for a spent budget is still named in the log.
  EXPECT_THAT(err.str(), HasSubstr("kiv api three not run"));
}

// With PATH holding only a missing folder, the bare name "kiv" resolves nowhere, and all three
// call forms answer nothing. `err` holds exactly one line for three commands, so the failed lookup
// is reported once per host, not once per command.
TEST(ProductionHostCore, AMissingCoreIsLookedUpOnceAndAnswersNothing) {
  HostWorld w;
  w.box.set_env("PATH", w.box.root() + "/nowhere");
  ProductionHost host(w.out, w.err, hook_policy(),
                      ProductionOptions{"kiv", CORE_TIME_LIMIT, CORE_OUTPUT_CAP, w.box.environment()});
  EXPECT_EQ(run_core(host, {"whoami"}), std::nullopt);
  EXPECT_EQ(run_core_send(host, {"send", "x"}, std::string("b")), std::nullopt);
  auto failed = try_run_core(host, {"bind"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("not found"));
  EXPECT_EQ(w.err.str(), "claude-kiv hook: kiv not found on PATH — core commands skipped\n");

  // Found on PATH by its bare name.
  w.box.set_env("PATH", w.box.root() + "/nowhere:" + w.box.root() + "/bin:/usr/bin:/bin");
  // This second host gets a PATH whose later entries hold the fake core; the earlier missing
  // folder is skipped. The single recorded call is its `--version`, so the first host's three
  // commands never ran at all.
  ProductionHost found(w.out, w.err, hook_policy(),
                       ProductionOptions{"kiv", CORE_TIME_LIMIT, CORE_OUTPUT_CAP, w.box.environment()});
  EXPECT_EQ(run_core(found, {"--version"}), "");
  EXPECT_EQ(w.box.kiv_calls().size(), 1u);
}

// `write_state` creates the state root and every folder under it with mode 0700. A value that is
// empty or only whitespace reads back as nullopt, exactly like a file never written. The file
// itself stays listed, so writing a blank value does not delete it.
TEST(ProductionHostFiles, StateLivesUnderAPrivateRootAndBlankReadsAbsent) {
  HostWorld w;
  const std::string root = w.box.home() + "/.kiv-claude";
  ASSERT_TRUE(w.host->write_state("state/session/s-1.sid", "ep-1"));
  EXPECT_EQ(platform::read_file(root + "/state/session/s-1.sid"), "ep-1");
  for (const auto& dir : {root, root + "/state", root + "/state/session"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(w.host->read_state("state/session/s-1.sid"), "ep-1");
  EXPECT_TRUE(w.host->write_state("state/session/s-1.sid", " \n\t"));
  EXPECT_EQ(w.host->read_state("state/session/s-1.sid"), std::nullopt);
  EXPECT_TRUE(w.host->write_state("state/session/s-1.sid", ""));
  EXPECT_EQ(w.host->read_state("state/session/s-1.sid"), std::nullopt);
  EXPECT_EQ(w.host->read_state("state/never.sid"), std::nullopt);
  EXPECT_THAT(platform::list_files(root + "/state/session"), ElementsAre("s-1.sid"));

  // `write_file` takes any path and creates missing parents. It fails when a component of the path
  // is a regular file, as the second write shows.
  ASSERT_TRUE(w.host->write_file(w.box.home() + "/.claude/deep/kivc-role-edit.md", "draft"));
  EXPECT_EQ(platform::read_file(w.box.home() + "/.claude/deep/kivc-role-edit.md"), "draft");
  EXPECT_FALSE(w.host->write_file(w.box.home() + "/.claude/deep/kivc-role-edit.md/x", "draft"));
}

// Each state kind has its own size cap: 4096 bytes for a sid file and 65536 for a gate file. A 1
// GiB file of either kind reads as absent twice, and both reads finish in under 2 s, so it is
// never read whole. The log gets one line per file, not one per read. That line gives the size at
// open and an escaped start of the content, and the whole log stays under 1000 bytes.
TEST(ProductionHostFiles, AStateFileLargerThanItsKindIsMalformedSaidOnceAndNeverReadWhole) {
  HostWorld w;
  const std::string root = w.box.home() + "/.kiv-claude/";
  for (const auto& rel : {core::sid_state_rel("ep-1"), core::gate_rel("ep-1")}) {
    testing::make_hostile(root + rel, testing::Hostile::Gigabyte, "");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(w.host->read_state(rel), std::nullopt) << rel;
    EXPECT_EQ(w.host->read_state(rel), std::nullopt) << rel;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << rel;
  }
  const std::string log = w.err.str();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_THAT(log, HasSubstr("claude-kiv hook: state file " + root + core::sid_state_rel("ep-1") +
                             " holds more than 4096 bytes (1073741824 when opened; it begins \"s-1\\x00"));
  EXPECT_THAT(log, HasSubstr(core::gate_rel("ep-1") + " holds more than 65536 bytes"));
  EXPECT_LT(log.size(), 1000u);
}

// A park whose every drain the given number of bytes can deliver.
struct SmallParkWorld {
  // The spill budget is set to the delivery headroom plus `deliverable`, so each drain can hand
  // out `deliverable` bytes of park bodies.
  explicit SmallParkWorld(std::size_t deliverable) {
    options.spill_budget = PARK_DELIVERY_HEADROOM + deliverable;
    host = std::make_unique<ProductionHost>(out, err, hook_policy(), options);
  }
  void park(const std::string& name, const std::string& body) const {
    ASSERT_TRUE(platform::write_file_atomic(dir + "/" + name, body));
  }
  // Sorted because the order of the directory listing is not relied on.
  std::vector<std::string> parked() const {
    auto names = platform::list_files(dir);
    std::sort(names.begin(), names.end());
    return names;
  }
  e2e::Sandbox box;
  std::ostringstream out;
  std::ostringstream err;
  // `options` and `dir` read `box` in their initializers, so `box` must stay declared above them.
  // The host is made in the constructor body, after all three exist.
  ProductionOptions options{box.kiv_path(), CORE_TIME_LIMIT, CORE_OUTPUT_CAP, box.environment()};
  std::unique_ptr<ProductionHost> host;
  std::string dir = core::msg_park_dir(box.home(), "ep-1");
};

// With 100 deliverable bytes, the peer-b entry is 32 bytes of opening tag, 200 x's and an 8-byte
// closing tag, 240 bytes in all. That is too big, so its place in the drain holds a note. The 1
// GiB entry also gets a note, with no "from=" because it was never read. The messages before and
// after both still arrive, in order.
TEST(ProductionHostPark, ABodyNoAnswerCanDeliverIsSetAsideAndTheMessagesAfterItGoOn) {
  SmallParkWorld w(100);
  const std::string before = R"(<EVENT type="msg" from="peer-a">before</EVENT>)";
  const std::string after = R"(<EVENT type="msg" from="peer-c">after</EVENT>)";
  w.park(core::park_file_name(1, 0), before);
  w.park(core::park_file_name(2, 1), R"(<EVENT type="msg" from="peer-b">)" + std::string(200, 'x') + "</EVENT>");
  testing::make_hostile(w.dir + "/" + core::park_file_name(3, 2), testing::Hostile::Gigabyte, "");
  w.park(core::park_file_name(4, 3), after);

  const auto started = std::chrono::steady_clock::now();
  const auto bodies = w.host->park_drain("ep-1");
  // This timing shows that neither oversized entry was read in full.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "nothing read past what can be delivered";
  const std::string aside = core::park_set_aside_dir(w.dir) + "/";
  ASSERT_THAT(bodies, ElementsAre(before, HasSubstr("from=\"peer-b\""), HasSubstr("of 1073741824 bytes"), after));
  EXPECT_THAT(bodies[1], HasSubstr("from peer-b of 240 bytes is more than a hook can deliver (100 bytes at most), "
                                   "so it was set aside unread as " +
                                   aside + core::park_file_name(2, 1)));
  EXPECT_THAT(bodies[2], Not(HasSubstr("from=")));

  // The commit leaves the park empty. It moves both oversized entries into the set-aside folder,
  // keeping the 240 bytes intact, and logs one line for each.
  w.host->park_commit("ep-1");
  EXPECT_THAT(w.parked(), IsEmpty());
  EXPECT_THAT(platform::list_files(aside),
              ::testing::UnorderedElementsAre(core::park_file_name(2, 1), core::park_file_name(3, 2)));
  EXPECT_EQ(platform::read_bounded(aside + core::park_file_name(2, 1), 300).value()->size, 240u);
  const std::string log = w.err.str();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_THAT(log, HasSubstr("claude-kiv hook: msg park body " + core::park_file_name(2, 1) +
                             " of \"ep-1\" is more than a hook can deliver — set aside unread as " + aside));
}

TEST(ProductionHostPark, AnEntryThatCannotBeReadIsSaidOnceSetAsideAndTheMessagesAfterItGoOn) {
  // `ModesBind` reports whether file modes really shut this process out. The mode-000 case is
  // skipped where they do not, since there it could still be read.
  const testing::ModesBind modes;
  const std::string before = R"(<EVENT type="msg" from="peer-a">before</EVENT>)";
  const std::string after = R"(<EVENT type="msg" from="peer-c">after</EVENT>)";
  using testing::Hostile;
  const std::pair<Hostile, std::string> cases[] = {
      {Hostile::DanglingLink, "a dangling symbolic link"},
      {Hostile::Directory, "a directory"},
      {Hostile::Fifo, "a FIFO"},
      {Hostile::Device, "a device"},
      {Hostile::ModeNone, "unreadable: Permission denied"},  // as for a user the mode shuts out
  };
  // Each kind gets a fresh world so no case sees another's set-aside entries. A FIFO or device
  // entry must be classified without reading it, since a blocking read there would hang the test.
  for (const auto& [kind, why] : cases) {
    SCOPED_TRACE(why);
    if (kind == Hostile::ModeNone && !modes.binding()) continue;
    SmallParkWorld w(100);
    const std::string entry = core::park_file_name(2, 1);
    w.park(core::park_file_name(1, 0), before);
    testing::make_hostile(w.dir + "/" + entry, kind, R"(<EVENT type="msg" from="peer-b">lost</EVENT>)");
    w.park(core::park_file_name(3, 2), after);

    const std::string aside = core::park_set_aside_dir(w.dir) + "/" + entry;
    EXPECT_THAT(w.host->park_drain("ep-1"),
                ElementsAre(before, HasSubstr("could not be read (it is " + why + "), so it was set aside as " + aside),
                            after));
    w.host->park_commit("ep-1");
    // After the commit only the set-aside folder is left in the park. It holds just the unreadable
    // entry.
    EXPECT_THAT(platform::list_entries(w.dir), ElementsAre("set-aside"));
    EXPECT_THAT(platform::list_entries(core::park_set_aside_dir(w.dir)), ElementsAre(entry));
    const std::string said = "claude-kiv hook: msg park body " + entry + " of \"ep-1\" cannot be read (" + why +
                             ") — set aside unread as " + aside + "; the messages after it are delivered\n";
    EXPECT_EQ(w.err.str(), said);
    // Once the entry has been set aside, nothing is pending. A second drain and commit add nothing
    // to the log.
    EXPECT_FALSE(w.host->park_pending("ep-1"));
    EXPECT_THAT(w.host->park_drain("ep-1"), IsEmpty());
    w.host->park_commit("ep-1");
    EXPECT_EQ(w.err.str(), said) << "said once";
  }
}

// Both turns run on a fresh host. The first answer opens with the notice that the peer-a message
// could not be read and where it was set aside, followed by peer-b's message. The second turn
// finds nothing parked and gives the plain stub note, not the note saying the message is on its
// way. Across both hosts, "cannot be read" is logged once.
TEST(ProductionHostPark, AStubTurnIsToldItsMessageCouldNotBeReadNotThatItIsOnItsWay) {
  const testing::ModesBind modes;
  if (!modes.binding()) GTEST_SKIP() << "file modes cannot be made to bind here";
  HostWorld w;
  w.box.set_env("KIV_ENDPOINT_ID", "ep-1");
  w.box.write_home(".kiv-claude/state/session/ep-1.sid", "s-1");
  const std::string dir = core::msg_park_dir(w.box.home(), "ep-1");
  testing::make_hostile(dir + "/" + core::park_file_name(1, 0), testing::Hostile::ModeNone,
                        R"(<EVENT type="msg" from="peer-a">shut out</EVENT>)");
  ASSERT_TRUE(platform::write_file_atomic(dir + "/" + core::park_file_name(2, 1),
                                          R"(<EVENT type="msg" from="peer-b">after</EVENT>)"));
  std::vector<std::string> answers;
  for (int turn = 0; turn < 2; ++turn) {
    // Only `out` is cleared, so each answer holds one turn's output while `err` keeps both turns
    // for the said-once check.
    w.out.str("");
    w.remake();
    hook::on_user_prompt_submit(*w.host, {{"session_id", "s-1"}, {"prompt", "<msg from=\"peer-a\"/>"}});
    w.host->emit_flushed();
    answers.push_back(w.out.str());
  }
  EXPECT_THAT(answers[0], ::testing::StartsWith("<kivc_messages>\nclaude-kiv: a parked message could not be read "
                                                "(it is unreadable: Permission denied), so it was set aside as " +
                                                core::park_set_aside_dir(dir) + "/" + core::park_file_name(1, 0)));
  EXPECT_THAT(answers[0], HasSubstr("</kivc_messages>\n<kivc_messages from=\"peer-b\">\nafter\n</kivc_messages>"));
  EXPECT_THAT(answers[1], ::testing::StartsWith(hook::stub_note()));
  const std::string log = w.err.str();
  const auto said = log.find(" cannot be read (");
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_EQ(log.find(" cannot be read (", said + 1), std::string::npos) << "said once:\n" << log;
}

// Each body is 60 a's plus a digit, 61 bytes, so two together (122) exceed 100. Each drain
// therefore takes one body, lowest name first. After two commits only the third entry is left.
TEST(ProductionHostPark, ADrainTakesWhatOneAnswerCanDeliverAndLeavesTheRestInOrder) {
  SmallParkWorld w(100);
  const std::string sixty(60, 'a');
  for (std::uint64_t i = 0; i < 3; ++i) w.park(core::park_file_name(i, i), sixty + std::to_string(i));
  EXPECT_THAT(w.host->park_drain("ep-1"), ElementsAre(sixty + "0"));
  w.host->park_commit("ep-1");
  EXPECT_TRUE(w.host->park_pending("ep-1"));
  EXPECT_THAT(w.host->park_drain("ep-1"), ElementsAre(sixty + "1"));
  w.host->park_commit("ep-1");
  EXPECT_THAT(w.parked(), ElementsAre(core::park_file_name(2, 2)));
  EXPECT_EQ(w.err.str(), "");
}

// A drain removes a writer's temporary, a park entry's name plus a ".XXXXXX.tmp" suffix, only once
// it is older than `PARK_LEFTOVER_AGE`. A fresh temporary is kept. A ".tmp" file without the
// park-entry shape is kept however old it is. Temporaries are never delivered.
TEST(ProductionHostPark, AWritersTemporaryIsRemovedOnlyOnceClearlyAbandoned) {
  SmallParkWorld w(100);
  const std::string parked = core::park_file_name(1, 0);
  const std::string abandoned = core::park_file_name(2, 1) + ".Ab3dE9.tmp";
  const std::string fresh = core::park_file_name(3, 2) + ".Xy7pQ2.tmp";
  const std::string old_stranger = "notes.tmp";
  for (const auto& name : {parked, abandoned, fresh, old_stranger}) w.park(name, "x");
  const auto long_ago = std::filesystem::file_time_type::clock::now() - core::PARK_LEFTOVER_AGE - 1min;
  std::filesystem::last_write_time(w.dir + "/" + abandoned, long_ago);
  std::filesystem::last_write_time(w.dir + "/" + old_stranger, long_ago);
  EXPECT_THAT(w.host->park_drain("ep-1"), ElementsAre("x"));
  // `parked` is still listed because this drain was never committed.
  EXPECT_THAT(w.parked(), ElementsAre(parked, fresh, old_stranger));
}

// HOME wins over USERPROFILE. An unset HOME falls back to USERPROFILE. A HOME that is set but
// empty means no park at all, with no fallback. The first drain is left uncommitted, so the later
// hosts still find both parks as written.
TEST(ProductionHostPark, TheParkHomeIsHomeElseUserprofileAndEmptyMeansNoPark) {
  HostWorld w;
  const std::string profile = w.box.root() + "/profile";
  ASSERT_TRUE(platform::write_file_atomic(core::msg_park_dir(profile, "ep-1") + "/0001.park", "from profile"));
  ASSERT_TRUE(platform::write_file_atomic(core::msg_park_dir(w.box.home(), "ep-1") + "/0001.park", "from home"));
  w.box.set_env("USERPROFILE", profile);
  w.remake();
  EXPECT_THAT(w.host->park_drain("ep-1"), ElementsAre("from home"));

  w.box.unset_env("HOME");
  w.remake();
  EXPECT_TRUE(w.host->park_pending("ep-1"));
  EXPECT_THAT(w.host->park_drain("ep-1"), ElementsAre("from profile"));

  // An empty HOME is no home: no park, not USERPROFILE's and not the passwd entry's.
  w.box.set_env("HOME", "");
  w.remake();
  EXPECT_FALSE(w.host->park_pending("ep-1"));
  EXPECT_THAT(w.host->park_drain("ep-1"), IsEmpty());
  w.host->park_commit("ep-1");
  // The commit with no park touched nothing, so the profile's park is unchanged.
  EXPECT_EQ(platform::read_file(core::msg_park_dir(profile, "ep-1") + "/0001.park"), "from profile");
}

// Each `export_env` line is appended with a newline after what the file already held.
TEST(ProductionHostEnv, ExportAppendsToTheSessionEnvFile) {
  HostWorld w;
  ASSERT_TRUE(platform::append_file(w.box.env_file_path(), "export EARLIER=1\n"));
  w.host->export_env("export RUK_SESSION_ID=s-1");
  w.host->export_env("export KIV_ADAPTER=claude-kiv");
  EXPECT_EQ(w.box.env_file(), "export EARLIER=1\nexport RUK_SESSION_ID=s-1\nexport KIV_ADAPTER=claude-kiv\n");
  EXPECT_EQ(w.err.str(), "");
}

// With `CLAUDE_ENV_FILE` unset, nothing is written. The log names the variable being exported but
// never its value.
TEST(ProductionHostEnv, WithoutAnEnvFileNothingIsWrittenAndTheNameIsLogged) {
  HostWorld w;
  w.box.unset_env("CLAUDE_ENV_FILE");
  w.remake();
  w.host->export_env("export KIV_ENDPOINT_ID=ep-secret-value");
  EXPECT_FALSE(std::filesystem::exists(w.box.env_file_path()));
  EXPECT_THAT(w.err.str(), HasSubstr("claude-kiv hook: CLAUDE_ENV_FILE is unset"));
  EXPECT_THAT(w.err.str(), HasSubstr("KIV_ENDPOINT_ID"));
  EXPECT_THAT(w.err.str(), Not(HasSubstr("ep-secret-value")));
}

// The first export has no reader on the FIFO, where a write-open could block. The second has a
// non-blocking reader, where a write would land in the FIFO. Both are refused as not a regular
// file. The reader's read returning 0 shows no bytes reached the FIFO.
TEST(ProductionHostEnv, AnEnvFileThatIsNoRegularFileIsRefusedWithoutBlocking) {
  HostWorld w;
  ASSERT_EQ(::mkfifo(w.box.env_file_path().c_str(), 0600), 0);
  w.host->export_env("export RUK_SESSION_ID=s-1");  // no reader: opening it for writing would block
  int reader = ::open(w.box.env_file_path().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  w.host->export_env("export KIV_ADAPTER=claude-kiv");  // a reader: a write would go to it
  char buf[64];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0) << "nothing was written into the FIFO";
  ::close(reader);
  EXPECT_THAT(w.err.str(), HasSubstr("(not a regular file) — RUK_SESSION_ID not exported"));
  EXPECT_THAT(w.err.str(), HasSubstr("(not a regular file) — KIV_ADAPTER not exported"));
}

// With a 100-byte spill budget per run, 60 bytes fit. 41 more would make 101, so that file is
// refused and never created. A refused write uses none of the budget, so the next 40 bring the
// total to exactly 100 and still fit.
TEST(ProductionHostFiles, OneRunWritesNoMoreSpillThanItsBudget) {
  e2e::Sandbox box;
  std::ostringstream out, err;
  ProductionOptions options{box.kiv_path(), CORE_TIME_LIMIT, CORE_OUTPUT_CAP, box.environment()};
  options.spill_budget = 100;
  ProductionHost host(out, err, hook_policy(), options);
  const std::string dir = box.home() + "/.claude/";
  EXPECT_TRUE(host.write_file(dir + "kivc-drain-s-1-4242.txt", std::string(60, 'a')));
  EXPECT_FALSE(host.write_file(dir + "kivc-drain-s-2-4242.txt", std::string(41, 'b')));
  EXPECT_TRUE(host.write_file(dir + "kivc-drain-s-3-4242.txt", std::string(40, 'c')));  // what is left still fits
  EXPECT_TRUE(host.write_file(dir + "kivc-role-edit.md", std::string(500, 'r')));       // not a spill
  EXPECT_FALSE(std::filesystem::exists(dir + "kivc-drain-s-2-4242.txt"));
  EXPECT_EQ(err.str(), "claude-kiv hook: spill file " + dir +
                           "kivc-drain-s-2-4242.txt not written — 41 bytes would take this run past its 100 bytes "
                           "of spill\n");
}

// `now()` rises strictly across 2000 back-to-back calls. `env_var` tells unset (nullopt) from
// empty (""). `dispatch_host_pid` uses the parent pid when `CLAUDE_PID` is empty and the
// variable's value otherwise.
TEST(ProductionHostFacts, ClockProcessAndEnvironment) {
  HostWorld w;
  std::uint64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t value = w.host->now();
    ASSERT_GT(value, last);
    last = value;
  }
  EXPECT_EQ(std::to_string(last).size(), 13u);
  EXPECT_EQ(w.host->pid(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(w.host->home_dir(), w.box.home());
  EXPECT_EQ(w.host->context_cap(), DEFAULT_CONTEXT_CAP);
  EXPECT_EQ(w.host->env_var("KIV_ENDPOINT_ID"), std::nullopt);
  EXPECT_EQ(w.host->dispatch_host_pid(), std::to_string(::getppid()));
  w.box.set_env("CLAUDE_PID", "").set_env("KIV_ENDPOINT_ID", "");
  w.remake();
  EXPECT_EQ(w.host->env_var("KIV_ENDPOINT_ID"), "");
  EXPECT_EQ(w.host->dispatch_host_pid(), std::to_string(::getppid()));
  w.box.set_env("CLAUDE_PID", "31337");
  w.remake();
  EXPECT_EQ(w.host->dispatch_host_pid(), "31337");

  // Each \r and \n in the message becomes a space and one newline ends the line: "two\nlines\r\n"
  // becomes "two lines  " plus "\n". A log entry therefore always takes exactly one line.
  w.host->log("claude-kiv hook: two\nlines\r\n");
  EXPECT_EQ(w.err.str(), "claude-kiv hook: two lines  \n");
  // `emit` writes each piece as given, with no separator.
  w.host->emit("a");
  w.host->emit("b");
  EXPECT_EQ(w.out.str(), "ab");
}

// Runs `body` in a grandchild whose parent is named "claude", like a hook that
// Claude Code runs through `sh -c`; answers what the grandchild wrote and the
// "claude" process's pid.
std::pair<std::string, pid_t> under_a_claude_process(const std::function<std::string()>& body) {
  // If the pipe cannot be made, an empty pair comes back.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t claude = ::fork();
  if (claude == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_NAME, "claude", 0, 0, 0);
    pid_t hook = ::fork();
    if (hook == 0) {
      ::prctl(PR_SET_NAME, "sh", 0, 0, 0);  // a fork inherits its parent's name
      auto answer = body();
      ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
      (void)ignored;
      ::_exit(0);
    }
    // The "claude" child waits for the grandchild, so the grandchild keeps "claude" as its parent
    // while `body` runs instead of being reparented.
    int status = 0;
    ::waitpid(hook, &status, 0);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end above, so this read loop ends only once both forked processes
  // have closed theirs by exiting.
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(claude, &status, 0);
  return {answer, claude};
}

TEST(ProductionHostFacts, TheClaudeAncestorIsFoundInTheProcessTable) {
  auto [answer, claude] = under_a_claude_process([] {
    std::ostringstream out, err;
    // The host is built inside the grandchild so its ancestor and parent lookups see the "claude"
    // process.
    ProductionHost host(out, err, hook_policy());
    return host.claude_ancestor_pid().value_or("none") + " " +
           (host.pid_alive(std::to_string(::getppid())) ? "alive" : "dead") + " " +
           (host.pid_alive(" " + std::to_string(::getppid()) + "\n") ? "alive" : "dead") + " " +
           (host.pid_alive("\xC2\xA0+" + std::to_string(::getppid())) ? "alive" : "dead") + " " +
           (host.pid_alive(std::to_string(::getpid())) ? "alive" : "dead");
  });
  // The answer shows the ancestor's pid first, then the four `pid_alive` results in order. The
  // parent pid counts as alive bare, with whitespace around it, and with the prefix the test adds.
  // The grandchild's own pid counts as dead.
  EXPECT_EQ(answer, std::to_string(claude) + " alive alive alive dead");

  std::ostringstream out, err;
  ProductionHost host(out, err, hook_policy());
  EXPECT_FALSE(host.pid_alive("not-a-pid"));
  // The claude child was reaped before `under_a_claude_process` returned, so its pid no longer
  // names a live process.
  EXPECT_FALSE(host.pid_alive(std::to_string(claude)));  // reaped: no longer a live claude
}

}  // namespace
}  // namespace ckiv::hook
