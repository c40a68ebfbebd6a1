// The HookHost contract (src/hook/host.h), held against both hosts: the
// production host over a throwaway HOME with the fake `kiv`, and the
// in-memory TestHost. Each world arranges the same situation in its own
// host's terms; the assertions are shared. Where the in-memory host is meant
// to behave differently, `Differences` below says so, and nowhere else does.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/state_paths.h"
#include "e2e/harness.h"
#include "hook/cap/cap.h"
#include "hook/core_calls.h"
#include "hook/host_policy.h"
#include "hook/production_host.h"
#include "platform/files.h"
#include "support/test_host.h"
#include "text/unicode.h"

namespace ckiv::hook {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// How the in-memory host is fixed differently from the production host.
struct Differences {
  // Production: one park directory per endpoint. TestHost: one park list,
  // answered whatever the endpoint id.
  bool park_per_endpoint;
  // Production: the park is a folder, where a writer's ".tmp" and other
  // files lie beside the parked messages. TestHost: a list of bodies.
  bool park_is_a_folder;
  // Production: the other files of the spill's folder with the session's
  // stem. TestHost: the list it is configured with, whatever the path.
  bool prior_spills_from_folder;
  // Production: outside text is decoded as UTF-8 with replacement.
  // TestHost: answers exactly what the test stored.
  bool decodes_outside_text;
  // Production: a FIFO, device or directory is refused without blocking.
  // TestHost: its files are all in memory.
  bool refuses_special_files;
  // Production: liveness from the process table (a live `claude` process).
  // TestHost: every pid text is alive unless listed dead.
  bool liveness_from_process_table;
};

// A child process named "claude" that lives until the world ends.
class ClaudeProcess {
 public:
  // The pipe is a readiness handshake: the parent blocks in `read` until the child has renamed
  // itself and written its byte. If `pipe` fails, `pid_` stays -1, so `pid()` answers "-1" and the
  // destructor does nothing.
  ClaudeProcess() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // Only the child sees a zero return. It renames itself so the process table shows "claude",
    // and asks for SIGKILL if the test process dies, so a crashed run leaves no stray child.
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, "claude", 0, 0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      // The byte is written only after `PR_SET_NAME`, so once the parent reads it the name is
      // already visible to a liveness check.
      char ready = 'r';
      ssize_t ignored = ::write(fds[1], &ready, 1);
      (void)ignored;
      // The child never returns into the test code. It sleeps until the destructor's SIGKILL or
      // the parent-death signal ends it.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    // The parent has closed its write end, so if `fork` failed and no child holds the pipe, this
    // read sees end of file instead of hanging.
    char ready = 0;
    ssize_t got = ::read(fds[0], &ready, 1);  // named before it is asked about
    (void)got;
    ::close(fds[0]);
  }
  ~ClaudeProcess() {
    // A pid of -1 means the pipe or the fork failed, and there is nothing to kill.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Reaping after the kill leaves no zombie behind. A zombie would still hold the pid in the
      // process table.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Copies are forbidden because each copy's destructor would kill and reap the same child.
  ClaudeProcess(const ClaudeProcess&) = delete;
  ClaudeProcess& operator=(const ClaudeProcess&) = delete;
  // This is the text form that `pid_alive` takes. It is "-1" when no child was started.
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

// A pid that named a process a moment ago and names none now.
std::string gone_pid() {
  // The child ends at once. `_exit` skips atexit handlers and stdio flushing, so buffered test
  // output copied into the child is not written twice.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return std::to_string(child);
}

class ProductionWorld {
 public:
  // Every behaviour listed in `Differences` is the production one here, so every guarded branch of
  // the shared tests runs.
  static constexpr Differences DIFFERENCES{true, true, true, true, true, true};

  // The first `remake` also fills `program_` with the sandbox's fake `kiv`.
  ProductionWorld() { remake(); }
  HookHost& host() { return *host_; }

  // The fake answers `reply` on stdout to any core command line that starts with `prefix`.
  void script_core(const std::string& prefix, const std::string& reply) { box_.reply(prefix, reply); }
  // The core writes its reply token to stderr, chatter to stdout.
  void script_send(const std::string& prefix, const std::string& token, int status) {
    // The token goes to stderr and chatter to stdout, with the given exit status, so the send
    // helper must take its answer from stderr whatever the status.
    box_.reply(prefix, "chatter on stdout\n", token, status);
  }
  // Stderr holds only blanks here, so the contract expects the token to be found on stdout
  // instead.
  void script_send_on_stdout(const std::string& prefix, const std::string& token) { box_.reply(prefix, token, " \n"); }
  void script_failure(const std::string& prefix, const std::string& out, const std::string& err, int status) {
    box_.reply(prefix, out, err, status);
  }
  void script_killed(const std::string& prefix, const std::string& out, int signal) {
    // The text appended after the last reply sends `signal` to the fake's own shell (`$$`), so the
    // command writes `out` and then ends by that signal.
    box_.reply(prefix, out).around_last_reply("", "kill -" + std::to_string(signal) + " $$");
  }
  // The core writes one byte more than the cap.
  void script_flood(const std::string& prefix, std::size_t cap) {
    // The output cap is a construction option of `ProductionHost`, so the host is rebuilt before
    // the reply is scripted. With a cap of 64, the reply is 65 bytes.
    output_cap_ = cap;
    remake();
    box_.reply(prefix, std::string(cap + 1, 'x'));
  }
  void no_core() {
    // PATH points at a directory that does not exist, and the program becomes a bare "kiv", so the
    // lookup finds nothing and runs end as NotFound.
    box_.set_env("PATH", box_.root() + "/nowhere");
    program_ = "kiv";
    remake();
  }
  void set_ambient(const std::string& name, const std::string& value) {
    // Ambient variables reach the host through `box_.environment()` at construction, hence the
    // rebuild. A `HookHost&` taken before this call must be fetched again afterwards.
    box_.set_env(name, value);
    remake();
  }
  std::vector<std::string> core_stdins() const {
    std::vector<std::string> stdins;
    // There is one entry per fake `kiv` invocation, in call order, holding what the command read
    // on stdin.
    for (const auto& call : box_.kiv_calls()) stdins.push_back(call.stdin_text);
    return stdins;
  }
  // The KIV_*/RUK_* variables each core command saw.
  std::vector<std::map<std::string, std::string>> core_envs() const {
    std::vector<std::map<std::string, std::string>> envs;
    for (const auto& call : box_.kiv_calls()) envs.push_back(call.env);
    return envs;
  }

  // Messages parked in arrival order, written out of order; one still being written.
  void park(const std::string& endpoint, const std::vector<std::string>& bodies, const std::string& half_written) {
    // There is one park folder per endpoint, under the sandbox HOME.
    const std::string dir = core::msg_park_dir(box_.home(), endpoint);
    // Files are written from the last index down to the first, so an answer in write order would
    // come out reversed. The host must order parked messages by name.
    for (std::size_t i = bodies.size(); i-- > 0;) {
      ASSERT_TRUE(platform::write_file_atomic(dir + "/" + park_name(i) + ".park", bodies[i]));
    }
    // The half-written message takes the next index with a ".park.tmp" suffix, and the stray
    // "notes.txt" sits beside it. A drain must ignore both.
    ASSERT_TRUE(platform::write_file_atomic(dir + "/" + park_name(bodies.size()) + ".park.tmp", half_written));
    ASSERT_TRUE(platform::write_file_atomic(dir + "/notes.txt", "not a parked message"));
    // The counter counts the `.tmp` slot too, so a later `park_late` takes the index after it. Two
    // bodies make the late arrival index 3.
    parked_ += bodies.size() + 1;
  }
  std::vector<std::string> park_files(const std::string& endpoint) const {
    return platform::list_files(core::msg_park_dir(box_.home(), endpoint));
  }
  void park_late(const std::string& endpoint, const std::string& body) {
    const std::string dir = core::msg_park_dir(box_.home(), endpoint);
    // The late message sorts after everything parked before it, because its index is higher.
    ASSERT_TRUE(platform::write_file_atomic(dir + "/" + park_name(parked_++) + ".park", body));
  }

  // Spills of the session "s-1" made at the given ages (seconds, oldest
  // lowest), plus another session's and the role-edit file; answers the
  // current spill's path and the expected priors, oldest first.
  std::pair<std::string, std::vector<std::string>> spills() {
    // The spills lie directly under HOME's `.claude` folder.
    const std::string dir = box_.home() + "/.claude";
    const auto spill = [&](const std::string& name, std::time_t mtime) {
      box_.write_home(".claude/" + name, "spilled");
      // Access and modification times are both set to `mtime` seconds, so age is fully under the
      // test's control.
      timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, 0), 0);
    };
    spill("kivc-drain-s-1-1784985000300-4242.txt", 3000);
    spill("kivc-drain-s-1-1784985000100-4242.txt", 1000);
    spill("kivc-drain-s-1-1784985000200-999.txt", 2000);
    // Both spills are 2000 seconds old. By name, "…150-777" comes before "…200-999", which is why
    // it is second in the expected priors.
    spill("kivc-drain-s-1-1784985000150-777.txt", 2000);   // same time: by name
    // "s-10" starts with "s-1". Leaving it out shows that matching stops at the session id's end,
    // not at a bare prefix.
    spill("kivc-drain-s-10-1784985000000-4242.txt", 500);  // another session
    spill("kivc-drain-s-2-1784985000000-4242.txt", 500);
    spill("kivc-role-edit.md", 500);
    // This spill is the oldest of all (100 seconds), yet it is absent from the priors. Exclusion
    // goes by path, not by age.
    spill("kivc-drain-s-1-1784985000400-4242.txt", 100);  // the current one
    // The expected priors, oldest first: mtimes 1000, 2000, 2000 and 3000.
    return {dir + "/kivc-drain-s-1-1784985000400-4242.txt",
            {dir + "/kivc-drain-s-1-1784985000100-4242.txt", dir + "/kivc-drain-s-1-1784985000150-777.txt",
             dir + "/kivc-drain-s-1-1784985000200-999.txt", dir + "/kivc-drain-s-1-1784985000300-4242.txt"}};
  }

  std::string file(const std::string& name, const std::string& text) {
    // `name` is relative to the sandbox HOME, and the answer is its absolute path.
    box_.write_home(name, text);
    return box_.home() + "/" + name;
  }
  void replace_file(const std::string& path, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(path, text));
  }

  std::string live_claude_pid() { return claude_.pid(); }
  std::string dead_pid() { return gone_pid(); }

 private:
  // This is the index in a fixed-width stem. For example, i = 0 gives "1784985000110-000000" and i
  // = 3 gives "1784985000113-000003", the name the commit test looks for.
  static std::string park_name(std::size_t i) {
    return "17849850001" + std::to_string(10 + i) + "-00000" + std::to_string(i);
  }
  // Each option change is followed by a call here, so the new host is built with the current
  // program, cap and environment. Any older host reference then dangles.
  void remake() {
    // `no_core` sets a non-empty name first, so this default applies only while no other program
    // was chosen.
    if (program_.empty()) program_ = box_.kiv_path();
    host_ = std::make_unique<ProductionHost>(
        out_, err_, hook_policy(), ProductionOptions{program_, CORE_TIME_LIMIT, output_cap_, box_.environment()});
  }

  // Members are destroyed in reverse order, so `host_` goes before the sandbox and the streams it
  // writes to. `claude_` is built last and killed first.
  e2e::Sandbox box_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::string program_;
  std::size_t output_cap_ = CORE_OUTPUT_CAP;
  std::unique_ptr<ProductionHost> host_;
  std::size_t parked_ = 0;
  ClaudeProcess claude_;
};

class MemoryWorld {
 public:
  // Every difference is off, so the guarded production-only checks are skipped for the double.
  static constexpr Differences DIFFERENCES{false, false, false, false, false, false};

  HookHost& host() { return host_; }

  // Replies are kept in scripting order. `first_match` answers the first prefix that matches.
  void script_core(const std::string& prefix, const std::string& reply) { replies_.emplace_back(prefix, reply); }
  // The status is dropped because the double answers the token directly, whatever the exit status.
  void script_send(const std::string& prefix, const std::string& token, int) {
    send_replies_.emplace_back(prefix, token);
  }
  void script_send_on_stdout(const std::string& prefix, const std::string& token) {
    send_replies_.emplace_back(prefix, token);
  }
  void script_failure(const std::string& prefix, const std::string& out, const std::string& err, int status) {
    // Scripted runs are matched by prefix in the double's `runs_of`. They carry how the run ended,
    // the code, stdout and stderr, just as production would report them.
    host_.runs_of.emplace_back(prefix, CoreRun{CoreEnd::Exited, status, out, err});
  }
  void script_killed(const std::string& prefix, const std::string& out, int signal) {
    host_.runs_of.emplace_back(prefix, CoreRun{CoreEnd::Signaled, signal, out, {}});
  }
  void script_flood(const std::string& prefix, std::size_t cap) {
    // The entry mirrors what production reports: ended by the cap, for program "kiv", at `cap`
    // bytes.
    host_.runs_of.emplace_back(prefix, CoreRun{CoreEnd::OutputCapped, 0, {}, {}, "kiv", cap});
  }
  void no_core() {
    // Both the plain runner and the send runner are taken away, so runs and sends alike answer
    // nothing.
    host_.runner = [](const Args&) -> OptText { return std::nullopt; };
    host_.send_runner.reset();
  }
  // The double is not rebuilt, so references to its host stay valid.
  void set_ambient(const std::string& name, const std::string& value) { host_.env[name] = value; }
  std::vector<std::string> core_stdins() const {
    std::vector<std::string> stdins;
    // An absent stdin reads as "", matching the production fake, which records empty stdin for
    // calls that gave none.
    for (const auto& in : host_.stdins) stdins.push_back(in.value_or(""));
    return stdins;
  }
  // The double's children inherit its environment with the call's edits.
  std::vector<std::map<std::string, std::string>> core_envs() const {
    std::vector<std::map<std::string, std::string>> envs;
    // There is one map per recorded call. The starting point is the double's ambient `KIV_`/`RUK_`
    // variables.
    for (const auto& call : host_.env_calls) {
      std::map<std::string, std::string> env;
      for (const auto& [name, value] : host_.env) {
        if (name.starts_with("KIV_") || name.starts_with("RUK_")) env[name] = value;
      }
      // Sets are applied before removals, so a name both set and removed ends up removed. In the
      // variables test, the first call removes both ambient ids and keeps only `RUK_SESSION_ID`.
      for (const auto& [name, value] : call.set) env[name] = value;
      for (const auto& name : call.removed) env.erase(name);
      envs.push_back(std::move(env));
    }
    return envs;
  }

  // Endpoint and half-written text are ignored. There is one list for every endpoint and no notion
  // of a partial file.
  void park(const std::string&, const std::vector<std::string>& bodies, const std::string&) {
    host_.park.insert(host_.park.end(), bodies.begin(), bodies.end());
  }
  void park_late(const std::string&, const std::string& body) { host_.park.push_back(body); }
  // This is only consulted under `park_is_a_folder`, which is off for this world.
  std::vector<std::string> park_files(const std::string&) const { return {}; }

  std::pair<std::string, std::vector<std::string>> spills() {
    // The paths are fixed and never looked at. The double answers its configured list whatever
    // path it is asked about.
    const std::vector<std::string> priors = {"/home/x/.claude/kivc-drain-s-1-1784985000100-4242.txt",
                                             "/home/x/.claude/kivc-drain-s-1-1784985000150-777.txt",
                                             "/home/x/.claude/kivc-drain-s-1-1784985000200-999.txt",
                                             "/home/x/.claude/kivc-drain-s-1-1784985000300-4242.txt"};
    // The double is told the answer directly, since it has no folder to scan.
    host_.prior_spill_paths = priors;
    return {"/home/x/.claude/kivc-drain-s-1-1784985000400-4242.txt", priors};
  }

  std::string file(const std::string& name, const std::string& text) {
    host_.files["/home/x/" + name] = text;
    return "/home/x/" + name;
  }
  void replace_file(const std::string& path, const std::string& text) { host_.files[path] = text; }

  // The double counts any pid text as alive unless `dead_pid` has listed it.
  std::string live_claude_pid() { return "31337"; }
  std::string dead_pid() {
    // Each call appends the same pid to the dead list, so repeated calls stay consistent.
    host_.dead_pids.emplace_back("31338");
    return "31338";
  }

 private:
  using Replies = std::vector<std::pair<std::string, std::string>>;
  // The arguments are joined into one command line, and the first scripted prefix that matches
  // wins.
  static OptText first_match(const Replies& replies, const Args& args) {
    const std::string line = testing::join_args(args);
    for (const auto& [prefix, reply] : replies) {
      if (line.starts_with(prefix)) return reply;
    }
    // An unscripted command answers empty text rather than nothing, so it still counts as having
    // run. The "unscripted" case expects exit 0 with empty output.
    return std::string();
  }

  Replies replies_;
  Replies send_replies_;
  // `replies_` and `send_replies_` are declared above `host_`, so they exist before these lambdas
  // can run. The lambdas hold `this`, so a copied or moved MemoryWorld would still point at the
  // old one.
  testing::TestHost host_ = testing::TestHost([this](const Args& args) {
                              return first_match(replies_, args);
                            }).with_send_runner([this](const Args& args) { return first_match(send_replies_, args); });
};

template <class World>
class HostContract : public ::testing::Test {
 protected:
  // Google Test builds a fresh fixture for each test, so every test starts in a new world with an
  // empty sandbox or an empty double.
  World world;
  HookHost& host() { return world.host(); }
  // This is read in the shared tests to guard the checks that hold for only one host.
  static constexpr Differences differs = World::DIFFERENCES;
};

using Worlds = ::testing::Types<ProductionWorld, MemoryWorld>;
class WorldNames {
 public:
  template <class World>
  static std::string GetName(int) {
    // These names label each typed instantiation in test output in place of index numbers.
    return std::is_same_v<World, ProductionWorld> ? "ProductionHost" : "TestHost";
  }
};
TYPED_TEST_SUITE(HostContract, Worlds, WorldNames);

// Each case overwrites the same path, so every read sees only the text just stored.
TYPED_TEST(HostContract, ReadStateIsAbsentForMissingAndBlankAndKeepsSurroundingBlanks) {
  auto& host = this->host();
  // A path that was never written reads as absent, the same as a blank one.
  EXPECT_EQ(host.read_state("state/never.sid"), std::nullopt);
  const std::pair<std::string, OptText> cases[] = {
      {"", std::nullopt},                                    // how a state is cleared
      {" \n\t\r\v\f", std::nullopt},                         // ASCII blanks
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\n", std::nullopt},  // Unicode white space is blank too
      {"  v  ", std::string("  v  ")},                       // kept as stored
      {"ep-1\n", std::string("ep-1\n")},
      {"\xe2\x80\x8b", std::string("\xe2\x80\x8b")},  // zero width space is not white space
  };
  // Blank means white space only. Any other content is answered byte for byte, leading and
  // trailing blanks included.
  for (const auto& [stored, read] : cases) {
    ASSERT_TRUE(host.write_state("state/session/s-1.sid", stored));
    EXPECT_EQ(host.read_state("state/session/s-1.sid"), read) << '"' << stored << '"';
  }
}

TYPED_TEST(HostContract, ABoundedStateReadRefusesMoreThanItsBound) {
  auto& host = this->host();
  using Read = tl::expected<OptText, std::string>;
  // A missing file is a success with no text, not an error.
  EXPECT_EQ(host.read_state_within("state/never.pos", 8), Read());
  // The bound is 8 bytes. Exactly 8 bytes is accepted, 9 is refused with `larger_than(8)`, and
  // blank text reads as a successful absent value.
  const std::pair<std::string, Read> cases[] = {
      {" \n", Read()},
      {"12345678", Read(std::string("12345678"))},
      {"123456789", Read(tl::unexpected(larger_than(8)))},
  };
  for (const auto& [stored, read] : cases) {
    ASSERT_TRUE(host.write_state("state/digest/e.pos", stored));
    EXPECT_EQ(host.read_state_within("state/digest/e.pos", 8), read) << stored;
  }
}

TYPED_TEST(HostContract, ParkDrainAnswersCompleteMessagesOldestFirstAndRemovesNothing) {
  auto& host = this->host();
  // Before anything is parked, nothing is pending and a drain answers an empty list.
  EXPECT_FALSE(host.park_pending("ep-1"));
  EXPECT_THAT(host.park_drain("ep-1"), IsEmpty());
  // The half-written "half" must never appear in a drain.
  this->world.park("ep-1", {"<EVENT id=\"1\">one</EVENT>", "<EVENT id=\"2\">two</EVENT>", "three"}, "half");
  EXPECT_TRUE(host.park_pending("ep-1"));
  const auto bodies = ElementsAre("<EVENT id=\"1\">one</EVENT>", "<EVENT id=\"2\">two</EVENT>", "three");
  EXPECT_THAT(host.park_drain("ep-1"), bodies);
  // A drain that was not committed answers again.
  EXPECT_THAT(host.park_drain("ep-1"), bodies);
  // Draining alone leaves everything pending. Only `park_commit` removes messages.
  EXPECT_TRUE(host.park_pending("ep-1"));
}

TYPED_TEST(HostContract, CommitRemovesWhatTheDrainAnswered) {
  auto& host = this->host();
  this->world.park("ep-1", {"one", "two"}, "half");
  EXPECT_THAT(host.park_drain("ep-1"), ElementsAre("one", "two"));
  // Arrives between the drain and the commit.
  this->world.park_late("ep-1", "late");
  // Only production keeps a separate park per endpoint, so only there can a commit for "ep-2" be
  // shown to leave "ep-1" alone.
  if (this->differs.park_per_endpoint) {
    host.park_commit("ep-2");  // another endpoint's commit touches nothing here
    EXPECT_TRUE(host.park_pending("ep-1"));
  }
  // The commit removes exactly the two drained messages. The late arrival came after the drain and
  // was never answered, so it stays.
  host.park_commit("ep-1");
  if (this->differs.park_is_a_folder) {
    // The late message is index 3: two bodies plus the `.tmp` slot came before it.
    EXPECT_THAT(this->world.park_files("ep-1"),
                ::testing::UnorderedElementsAre(::testing::EndsWith("-000003.park"), ::testing::EndsWith(".park.tmp"),
                                                "notes.txt"))
        << "the late arrival, the half-written file and the stranger stay";
  }
  EXPECT_TRUE(host.park_pending("ep-1")) << "the late arrival stays";
  // This is a second commit with no drain since the last one, so it must remove nothing. The next
  // drain still answers "late".
  host.park_commit("ep-1");  // nothing drained since the last commit
  EXPECT_THAT(host.park_drain("ep-1"), ElementsAre("late"));
  host.park_commit("ep-1");
  EXPECT_FALSE(host.park_pending("ep-1"));
  EXPECT_THAT(host.park_drain("ep-1"), IsEmpty());
}

TYPED_TEST(HostContract, PriorSpillsAreTheSessionsOtherSpillsOldestFirst) {
  // Each world builds the same situation: four prior spills of session "s-1" and a current spill.
  const auto [current, priors] = this->world.spills();
  const auto answered = this->host().prior_spills(current);
  EXPECT_EQ(answered, priors);
  EXPECT_THAT(answered, ::testing::Not(::testing::Contains(current)));
  if (this->differs.prior_spills_from_folder) {
    // This asserts the premise that the current spill's file name parses as a spill.
    ASSERT_TRUE(spill_stem(current.substr(current.rfind('/') + 1)));
    // A folder that does not exist, and a name that is not a drain spill, both answer no priors.
    EXPECT_THAT(this->host().prior_spills(current.substr(0, current.rfind('/')) + "/empty/kivc-drain-s-1-1-1.txt"),
                IsEmpty());
    EXPECT_THAT(this->host().prior_spills("/nowhere/kivc-role-edit.md"), IsEmpty());
  }
}

TYPED_TEST(HostContract, SendAnswersTheReplyTokenWhateverTheStatus) {
  auto& host = this->host();
  this->world.script_send("send --from ep-1 peer-a", "QUEUED:peer-a offline\n", 0);
  this->world.script_send("send --from ep-1 peer-c", "NO_PERCH:peer-c is not listening\n", 1);
  this->world.script_send_on_stdout("send --from ep-1 peer-b", "SENT:peer-b\n");
  // The fake exits 0 with the token on stderr. "the body" is passed to the command on stdin.
  EXPECT_EQ(run_core_send(host, {"send", "--from", "ep-1", "peer-a"}, std::string("the body")),
            "QUEUED:peer-a offline\n");
  // Exit status 1 still answers the token.
  EXPECT_EQ(run_core_send(host, {"send", "--from", "ep-1", "peer-c"}, std::string("b")),
            "NO_PERCH:peer-c is not listening\n");
  EXPECT_EQ(run_core_send(host, {"send", "--from", "ep-1", "peer-b"}, std::nullopt), "SENT:peer-b\n");
  EXPECT_EQ(this->world.core_stdins().at(0), "the body");
  this->world.no_core();
  // `this->host()` is fetched again because `no_core` rebuilds the production host and leaves
  // `host` dangling.
  EXPECT_EQ(run_core_send(this->host(), {"send", "--from", "ep-1", "peer-a"}, std::string("b")), std::nullopt)
      << "a send that could not run answers nothing";
}

TYPED_TEST(HostContract, RunCoreAnswersHowTheCommandEndedWithWhatItWrote) {
  auto& host = this->host();
  this->world.script_core("whoami --json", "{\"id\":\"ep-1\"}\n");
  // The prefix "api bind" does not match "api boundary", so each scripted command is reached only
  // by its own cases.
  this->world.script_failure("api bind", "partial", "  refused: stale prior session\n", 3);
  this->world.script_killed("api boundary", "last words", SIGTERM);
  const struct {
    CoreCall call;
    CoreEnd how;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{{"whoami", "--json"}}, CoreEnd::Exited, 0, "{\"id\":\"ep-1\"}\n", ""},
      {{{"api", "bind", "ep-1"}, std::string("{\"v\":1}")},
       CoreEnd::Exited,
       3,
       "partial",
       "  refused: stale prior session\n"},
      {{{"api", "boundary"}}, CoreEnd::Signaled, SIGTERM, "last words", ""},
      {{{"unscripted"}, std::string("")}, CoreEnd::Exited, 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto run = host.run_core(c.call);
    const std::string line = testing::join_args(c.call.args);
    EXPECT_EQ(run.how, c.how) << line;
    EXPECT_EQ(run.code, c.code) << line;
    EXPECT_EQ(run.out, c.out) << line;
    EXPECT_EQ(run.err, c.err) << line;
  }
  // Calls without stdin and the call with empty-string stdin both record "", so the four runs read
  // as "", the JSON, "", "".
  EXPECT_THAT(this->world.core_stdins(), ElementsAre("", "{\"v\":1}", "", ""));
  // A failed run becomes an error holding stderr with its surrounding blanks trimmed, in quotes.
  EXPECT_EQ(try_run_core(host, {"api", "bind"}), CoreResult(tl::unexpect, "\"refused: stale prior session\""));
}

TYPED_TEST(HostContract, RunCoreSetsAndRemovesTheCommandsVariables) {
  // Ambient variables are set before `host()` is taken, since each call rebuilds the production
  // host.
  this->world.set_ambient("KIV_ENDPOINT_ID", "ep-ambient");
  this->world.set_ambient("KIV_AGENT_ID", "ag-1");
  auto& host = this->host();
  // The removed names are dropped from what the command inherits. This first command sees only
  // `RUK_SESSION_ID`.
  host.run_core({{"whoami", "--json"}, std::nullopt, {{"RUK_SESSION_ID", "s-1"}}, {"KIV_ENDPOINT_ID", "KIV_AGENT_ID"}});
  // Nothing is removed here, so the added variable joins both ambient ones.
  host.run_core({{"--version"}, std::nullopt, {{"KIV_ADAPTER", "claude-kiv"}}});
  using Env = std::map<std::string, std::string>;
  EXPECT_THAT(
      this->world.core_envs(),
      ElementsAre(Env{{"RUK_SESSION_ID", "s-1"}},
                  Env{{"KIV_ADAPTER", "claude-kiv"}, {"KIV_AGENT_ID", "ag-1"}, {"KIV_ENDPOINT_ID", "ep-ambient"}}));
}

TYPED_TEST(HostContract, RunCoreOverTheOutputCapIsKilled) {
  // With a cap of 64, the command writes 65 bytes.
  this->world.script_flood("flood", 64);
  const auto run = this->host().run_core({{"flood"}});
  EXPECT_EQ(run.how, CoreEnd::OutputCapped);
  EXPECT_EQ(run.output_cap, 64u);
  // The plain helper turns an over-cap run into no answer. The `try_` helper names the cap in its
  // error.
  EXPECT_EQ(run_core(this->host(), {"flood"}), std::nullopt);
  EXPECT_THAT(try_run_core(this->host(), {"flood"}).error(),
              ::testing::EndsWith(" wrote more than 64 bytes of output and was killed"));
}

TYPED_TEST(HostContract, WithoutACoreNothingRuns) {
  this->world.no_core();
  auto& host = this->host();
  // The run reports that the core was never found, rather than a failed exit.
  EXPECT_EQ(host.run_core({{"whoami"}}).how, CoreEnd::NotFound);
  EXPECT_EQ(run_core(host, {"whoami"}), std::nullopt);
  EXPECT_EQ(try_run_core(host, {"api", "bind"}), CoreResult(tl::unexpect, "kiv not found on PATH"));
}

TYPED_TEST(HostContract, PidAliveForALiveClaudeNotForAGoneProcess) {
  auto& host = this->host();
  EXPECT_TRUE(host.pid_alive(this->world.live_claude_pid()));
  EXPECT_FALSE(host.pid_alive(this->world.dead_pid()));
  if (this->differs.liveness_from_process_table) {
    // Production trims surrounding blanks and accepts a leading "+" before the digits.
    EXPECT_TRUE(host.pid_alive(" " + this->world.live_claude_pid() + "\n"));
    EXPECT_TRUE(host.pid_alive("+" + this->world.live_claude_pid()));
    EXPECT_FALSE(host.pid_alive("not-a-pid"));
    // The test's own process is alive, but it is not named "claude", so it does not count.
    EXPECT_FALSE(host.pid_alive(std::to_string(::getpid()))) << "alive, but not a claude process";
  } else {
    // The double has no process table, so even text that is not a pid counts as alive.
    EXPECT_TRUE(host.pid_alive("not-a-pid")) << "the double lists only its dead";
  }
}

TYPED_TEST(HostContract, ReadFromSeeksToTheCursorAndRereadsAShorterFile) {
  auto& host = this->host();
  const std::string path = this->world.file("t.jsonl", "line1\nline2\n");
  // The fields are the text read, the offset it started at, the file size, and the end of the last
  // whole line. Reading from 6 answers "line2\n", covering 6 to 12, all of it in complete lines.
  EXPECT_EQ(host.read_from(path, 6), (ReadFrom{"line2\n", 6, 12, 12}));
  EXPECT_EQ(host.read_from(path, 12), (ReadFrom{"", 12, 12, 12}));
  // A cursor of 99 is beyond the 12-byte file, so the file is taken to have shrunk and is reread
  // from 0.
  EXPECT_EQ(host.read_from(path, 99), (ReadFrom{"line1\nline2\n", 0, 12, 12}));
  const std::string partial = this->world.file("p.jsonl", "done\nhalf a li");
  // "done\nhalf a li" is 14 bytes. From 2, the last whole line ends after "done\n" at 5. The
  // unterminated tail is answered but not counted as complete lines.
  EXPECT_EQ(host.read_from(partial, 2), (ReadFrom{"ne\nhalf a li", 2, 14, 5}));
  // No newline follows offset 6, so the line end stays at the cursor.
  EXPECT_EQ(host.read_from(partial, 6), (ReadFrom{"alf a li", 6, 14, 6}));
  EXPECT_EQ(host.read_from(path + ".none", 0), std::nullopt);
  // A bounded read stops at its bound, wherever that falls.
  EXPECT_EQ(host.read_from_within(path, 2, 5), (ReadFrom{"ne1\nl", 2, 7, 6}));
  EXPECT_EQ(host.read_from_within(path, 6, 100), (ReadFrom{"line2\n", 6, 12, 12}));
  // The cursor is past the end, so reading restarts at 0. The 4-byte bound reads "line", which
  // holds no newline, so the line end is 0.
  EXPECT_EQ(host.read_from_within(path, 99, 4), (ReadFrom{"line", 0, 4, 0}));
  EXPECT_EQ(host.read_from_within(path + ".none", 0, 4), std::nullopt);
}

TYPED_TEST(HostContract, LinesBackwardNewestFirstUntilTheVisitorStops) {
  auto& host = this->host();
  const std::string path = this->world.file("t.jsonl", "first\r\nsecond\nthird\n");
  std::vector<std::string> seen;
  // A visitor answering false asks for more. The first "line" is the empty one after the trailing
  // newline.
  EXPECT_TRUE(host.read_lines_backward(path, [&](std::string_view line) {
    seen.emplace_back(line);
    return false;
  }));
  // The "\r" before "\n" is stripped from "first".
  EXPECT_THAT(seen, ElementsAre("", "third", "second", "first"));
  seen.clear();
  EXPECT_TRUE(host.read_lines_backward(path, [&](std::string_view line) {
    seen.emplace_back(line);
    // A visitor answering true stops the walk, so only "" and "third" are seen.
    return line == "third";
  }));
  EXPECT_THAT(seen, ElementsAre("", "third"));
  // The size the walk began from: the first scan's cursor.
  EXPECT_EQ(host.read_lines_backward(path, [](std::string_view) { return true; }), 20u);
  // A missing file answers nothing that tests true.
  EXPECT_FALSE(host.read_lines_backward(path + ".none", [](std::string_view) { return false; }));
}

TYPED_TEST(HostContract, TranscriptsBesideAreTheFoldersOtherTranscriptsInNameOrder) {
  auto& host = this->host();
  const std::string own = this->world.file("p/s2.jsonl", "x\n");
  const std::string first = this->world.file("p/s1.jsonl", "");
  const std::string last = this->world.file("p/s3.jsonl", "y\n");
  this->world.file("p/notes.txt", "not a transcript");
  this->world.file("q/s4.jsonl", "another folder");
  // Only `.jsonl` files in the same folder count, the caller's own excluded, in name order.
  EXPECT_THAT(host.transcripts_beside(own), ElementsAre(first, last));
  // A transcript alone in its folder has no neighbours.
  EXPECT_THAT(host.transcripts_beside(this->world.file("empty/s.jsonl", "")), ::testing::IsEmpty());
}

TYPED_TEST(HostContract, OutsideTextArrivesAsValidUtf8) {
  auto& host = this->host();
  // The text mixes invalid bytes with a truncated sequence at the end.
  const std::string raw = "brief \xff\xfe piece \xe2\x80";
  const std::string clean = text::to_valid_utf8(raw);
  // Production is expected to replace bad bytes, and the double returns them unchanged.
  const std::string expected = this->differs.decodes_outside_text ? clean : raw;
  this->world.script_core("adapter get-string", raw);
  EXPECT_EQ(run_core(host, {"adapter", "get-string", "claude-kiv", "briefs.identity"}), expected);
  const auto tried = try_run_core(host, {"adapter", "get-string", "claude-kiv", "x"});
  EXPECT_EQ(tried, CoreResult(expected));
  // The status is 0, and the raw text is the token on stderr in production.
  this->world.script_send("send", raw, 0);
  EXPECT_EQ(run_core_send(host, {"send", "--from", "a", "a"}, std::string("b")), expected);
  // The same raw text is used for stdout and stderr, so both must come back decoded.
  this->world.script_failure("api bind", raw, raw, 2);
  const auto failed = host.run_core({{"api", "bind"}});
  EXPECT_EQ(failed.out, expected);
  EXPECT_EQ(failed.err, expected);

  ASSERT_TRUE(host.write_state("state/wake/ep-1.park", raw));
  EXPECT_EQ(host.read_state("state/wake/ep-1.park"), expected);
  this->world.park("ep-1", {raw}, "half");
  EXPECT_THAT(host.park_drain("ep-1"), ElementsAre(expected));

  const std::string path = this->world.file("bad.jsonl", "ok\n" + raw);
  const auto read = host.read_from(path, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "ok\n" + expected);
  // The cursor counts raw bytes: 3 for "ok\n" plus the undecoded length, not the length of the
  // replaced text.
  EXPECT_EQ(read->end, 3 + raw.size()) << "the cursor counts the bytes read, not the decoded text";
  // Nothing after "ok\n" ends in a newline, so the complete lines end at 3.
  EXPECT_EQ(read->lines_end, 3u);
  const std::string cut_path = this->world.file("bad-lines.jsonl", raw + "\nnext \xe2\x80");
  const auto cut = host.read_from(cut_path, 0);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->lines_end, raw.size() + 1) << "a line cut mid-character is not consumed";
  // The end is raw, then 1 for "\n", then 7 for "next " and its two trailing bytes.
  EXPECT_EQ(cut->end, raw.size() + 8);
  std::vector<std::string> lines;
  host.read_lines_backward(path, [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  // The walk backward decodes each line the same way as the forward read.
  EXPECT_THAT(lines, ElementsAre(expected, "ok"));
}

TYPED_TEST(HostContract, WorkingDirIsTheProcesssOwn) {
  // The host answers the process's current directory and does not compute one of its own.
  EXPECT_EQ(this->host().working_dir(), std::filesystem::current_path().string());
}

// What only the production host has: special files and the process table.
TEST(HostContractProduction, StateFilesAreWrittenPrivateAndDamageIsNamed) {
  ProductionWorld world;
  // A state path such as "state/digest/e.pos" lives under the sandbox HOME's `.kiv-claude` folder,
  // which is why the file is made there directly.
  const std::string pos = world.file(".kiv-claude/state/digest/e.pos", "1");
  // The existing file has no permissions at all, yet the write below must still succeed.
  ASSERT_EQ(::chmod(pos.c_str(), 0), 0);
  ASSERT_TRUE(world.host().write_state("state/digest/e.pos", "2"));
  struct stat st {};
  ASSERT_EQ(::stat(pos.c_str(), &st), 0);
  // The mask keeps all permission bits, so this checks that the result is exactly owner read and
  // write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(world.host().read_state_within("state/digest/e.pos", 8).value_or(OptText()), OptText("2"));

  ASSERT_EQ(::unlink(pos.c_str()), 0);
  ASSERT_EQ(::mkfifo(pos.c_str(), 0600), 0);
  // The bounded read names the damage. The unbounded read below just answers nothing.
  EXPECT_EQ(world.host().read_state_within("state/digest/e.pos", 8).error(), "a FIFO");
  EXPECT_EQ(world.host().read_state("state/digest/e.pos"), std::nullopt);
}

TEST(HostContractProduction, SpecialFilesAreRefusedWithoutBlocking) {
  ProductionWorld world;
  // This only runs for a host that refuses special files, which production always does.
  if (!ProductionWorld::DIFFERENCES.refuses_special_files) GTEST_SKIP();
  // This creates the path and its folders. The plain file is then swapped for a FIFO.
  const std::string fifo = world.file("fifo.jsonl", "");
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = fifo + ".d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A FIFO with no writer would block on open, `/dev/zero` never ends, and `/dev/null` and the
  // directory are not regular files. Each must be refused at once.
  for (const std::string& path : {fifo, dir, std::string("/dev/zero"), std::string("/dev/null")}) {
    EXPECT_EQ(world.host().read_from(path, 0), std::nullopt) << path;
    EXPECT_EQ(world.host().read_from_within(path, 0, 4), std::nullopt) << path;
    EXPECT_FALSE(world.host().read_lines_backward(path, [](std::string_view) { return false; })) << path;
  }
}

}  // namespace
}  // namespace ckiv::hook
