#pragma once
// End-to-end runs of the built claude-kiv the way Claude Code runs it:
// `claude-kiv hook <Event>` with the payload on stdin, in a throwaway world
// (HOME, CLAUDE_ENV_FILE, and a fake `kiv` first on PATH) that inherits none
// of the developer's KIV_*, RUK_* or CLAUDE_* variables.
//
//   ckiv::e2e::Sandbox box;
//   box.reply("whoami --json", R"({"id":"ep-1"})");
//   auto run = box.run_hook("UserPromptSubmit", R"({"session_id":"s-1","prompt":"hi"})");
//   EXPECT_EQ(run.status, 0);
//   EXPECT_THAT(run.call_lines(), Contains(HasSubstr("state busy")));
//
// The fake core (fake_kiv.sh beside this file) logs every call and answers
// the replies scripted with reply()/hang(); see its header. A fake Claude Code
// (fake_claude.sh) is installed on demand with install_claude("claude") or
// ("ccs"), scripted with claude_reply() and read back with claude_calls().

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/gate.h"
#include "core/state_paths.h"
#include "hook/ambient.h"
#include "hook/outbound/scan_cursor.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/proc_stat.h"
#include "platform/spawn.h"
#include "support/temp_dir.h"

namespace ckiv::e2e {

// One call the fake core received.
struct KivCall {
  std::string args;  // joined by single blanks
  std::string stdin_text;
  std::map<std::string, std::string> env;  // the recorded KIV_*/RUK_* variables that were set
};

// One call a fake Claude Code received.
struct ClaudeCall {
  std::string prog;  // "claude" or "ccs"
  std::vector<std::string> args;
  std::string stdin_text;
  std::string cwd;
  std::map<std::string, std::string> env;  // the recorded variables that were set
};

// A scripted answer of the fake Claude Code; see fake_claude.sh.
struct ClaudeReply {
  std::string match = {};  // occurs in the blank-joined argument line
  std::string prog = {};   // empty: any
  std::string out = {};
  std::string err = {};
  int status = 0;
  std::string action = {};  // sh script run before answering
  long long flood = 0;      // bytes of zeros on stdout
  bool flood_first = false;
  int sleep = 0;
};

inline std::map<std::string, std::string> read_env_lines(const std::string& env) {
  std::map<std::string, std::string> vars;
  std::size_t start = 0;
  while (start < env.size()) {
    auto end = env.find('\n', start);
    if (end == std::string::npos) end = env.size();
    auto entry = env.substr(start, end - start);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return vars;
}

struct RunResult {
  int status = -1;  // exit status; minus the signal number when killed
  std::string out;
  std::string err;
  std::vector<KivCall> calls;  // made during this run
  std::string env_file;        // CLAUDE_ENV_FILE's contents afterwards ("" when absent)

  std::vector<std::string> call_lines() const {
    std::vector<std::string> lines;
    for (const auto& call : calls) lines.push_back(call.args);
    return lines;
  }
  // Stderr's lines; with a prefix, only the lines that start with it (translate's
  // own beside its watcher's).
  std::vector<std::string> err_lines(std::string_view prefix = {}) const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < err.size()) {
      auto end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      std::string line = err.substr(start, end - start);
      if (line.starts_with(prefix)) lines.push_back(std::move(line));
      start = end + 1;
    }
    return lines;
  }
};

// A SessionStart payload as Claude Code sends it; the transcript defaults to
// a path that does not exist.
inline std::string session_start_payload(const std::string& source, const std::string& session_id,
                                         const std::string& transcript = "") {
  return nlohmann::json{{"session_id", session_id},
                        {"transcript_path", transcript.empty() ? "/nowhere/" + session_id + ".jsonl" : transcript},
                        {"cwd", "/tmp/realclient/work"},
                        {"hook_event_name", "SessionStart"},
                        {"source", source}}
      .dump();
}

// The host anchor the built hook finds when the tests run it: a claude
// process above this test run, else the CLAUDE_PID the sandbox gives it.
inline std::string expected_anchor(std::string_view claude_pid) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (auto found = hook::find_host_anchor(platform::proc_ancestry(self, hook::ANCESTRY_WALK_LIMIT), self,
                                          hook::HOST_BASENAMES)) {
    return std::to_string(*found);
  }
  return std::string(claude_pid);
}

class Sandbox {
 public:
  Sandbox() {
    for (const char* sub : {"/home", "/bin", "/kiv/replies"}) std::filesystem::create_directories(root_ + sub);
    auto script = platform::read_file(CLAUDE_KIV_TEST_DIR "/e2e/fake_kiv.sh");
    if (!script || !platform::write_file_atomic(kiv_path(), *script) || ::chmod(kiv_path().c_str(), 0755) != 0) {
      throw std::runtime_error("cannot install the fake kiv");
    }
    env_ = {{"HOME", home()},
            {"PATH", root_ + "/bin:/usr/bin:/bin"},
            {"CLAUDE_ENV_FILE", env_file_path()},
            {"FAKE_CLAUDE_ROOT", root_ + "/claude"}};
    // Sanitizer settings are the test run's, not the developer's identity.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env_[name] = value;
    }
  }
  ~Sandbox() {
    if (claude_pid_ > 0) {
      ::kill(claude_pid_, SIGKILL);
      ::waitpid(claude_pid_, nullptr, 0);
    }
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string kiv_path() const { return root_ + "/bin/kiv"; }
  std::string env_file_path() const { return root_ + "/claude-env"; }

  // Calls whose argument line begins with `prefix` answer this; the first
  // scripted match wins.
  Sandbox& reply(std::string_view prefix, std::string_view out, std::string_view err = {}, int status = 0) {
    auto dir = next_reply_dir();
    put(dir + "/match", prefix);
    put(dir + "/out", out);
    put(dir + "/err", err);
    put(dir + "/status", std::to_string(status));
    return *this;
  }
  // Sh text the reply for `prefix` sources before and after it answers
  // ($PPID: the process that ran kiv), for the reply scripted last.
  Sandbox& around_last_reply(std::string_view before, std::string_view after) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", replies_ - 1);
    const auto dir = root_ + "/kiv/replies/" + name;
    if (!before.empty()) put(dir + "/before", before);
    if (!after.empty()) put(dir + "/after", after);
    return *this;
  }
  // Calls whose argument line begins with `prefix` never answer (within `seconds`).
  Sandbox& hang(std::string_view prefix, int seconds) {
    auto dir = next_reply_dir();
    put(dir + "/match", prefix);
    put(dir + "/sleep", std::to_string(seconds));
    return *this;
  }

  // Puts the fake Claude Code on PATH under `name` ("claude" or "ccs").
  Sandbox& install_claude(const std::string& name = "claude") {
    auto script = platform::read_file(CLAUDE_KIV_TEST_DIR "/e2e/fake_claude.sh");
    auto path = root_ + "/bin/" + name;
    if (!script || !platform::write_file_atomic(path, *script) || ::chmod(path.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot install the fake " + name);
    }
    return *this;
  }
  Sandbox& claude_reply(const ClaudeReply& reply) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", claude_replies_++);
    auto dir = root_ + "/claude/replies/" + name;
    std::filesystem::create_directories(dir);
    put(dir + "/match", reply.match);
    if (!reply.prog.empty()) put(dir + "/prog", reply.prog);
    put(dir + "/out", reply.out);
    put(dir + "/err", reply.err);
    put(dir + "/status", std::to_string(reply.status));
    if (!reply.action.empty()) put(dir + "/action", reply.action);
    if (reply.flood > 0) put(dir + "/flood", std::to_string(reply.flood));
    if (reply.flood_first) put(dir + "/flood_first", "");
    if (reply.sleep > 0) put(dir + "/sleep", std::to_string(reply.sleep));
    return *this;
  }
  // Every call the fake Claude Code received so far, in order.
  std::vector<ClaudeCall> claude_calls() const {
    std::vector<ClaudeCall> calls;
    for (int n = 0;; ++n) {
      auto dir = root_ + "/claude/calls/" + std::to_string(n);
      auto prog = platform::read_file(dir + "/prog");
      if (!prog) break;
      ClaudeCall call{*prog, {}, platform::read_file(dir + "/stdin").value_or(""), {}, {}};
      auto args = platform::read_file(dir + "/args").value_or("");
      for (std::size_t start = 0; start < args.size();) {
        auto end = args.find('\n', start);
        call.args.push_back(args.substr(start, end - start));
        start = end + 1;
      }
      call.cwd = platform::read_file(dir + "/cwd").value_or("");
      if (!call.cwd.empty() && call.cwd.back() == '\n') call.cwd.pop_back();
      call.env = read_env_lines(platform::read_file(dir + "/env").value_or(""));
      calls.push_back(std::move(call));
    }
    return calls;
  }

  Sandbox& set_env(const std::string& name, const std::string& value) {
    env_[name] = value;
    return *this;
  }
  Sandbox& unset_env(const std::string& name) {
    env_.erase(name);
    return *this;
  }
  // The environment the binary runs with; also the one to give a ProductionHost under test.
  platform::Environment environment() const {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env_) entries.push_back(std::string(name).append("=").append(value));
    return platform::Environment(std::move(entries));
  }

  // A live process named `claude` while the sandbox lasts: a session's Claude
  // Code as the typing gate checks it. Its pid.
  std::string live_claude() {
    if (claude_pid_ <= 0) {
      const std::string dir = root_ + "/live";
      std::filesystem::create_directories(dir);
      const std::string path = dir + "/claude";
      std::filesystem::create_symlink("/bin/sleep", path);
      std::string word = path, seconds = "3600";
      char* argv[] = {word.data(), seconds.data(), nullptr};
      char* envp[] = {nullptr};
      if (::posix_spawn(&claude_pid_, path.c_str(), nullptr, nullptr, argv, envp) != 0) {
        throw std::runtime_error("cannot start the live claude");
      }
    }
    return std::to_string(claude_pid_);
  }
  // The endpoint's typing gate as the hooks leave it at an idle prompt: its
  // session started long ago in the live `claude`, nothing open.
  void open_gate(const std::string& endpoint) {
    core::Gate gate;
    gate.started = true;
    gate.pid = live_claude();
    gate.since = 1;
    write_home(".kiv-claude/" + core::gate_rel(endpoint), core::render_gate(gate));
  }
  // The endpoint's gate as the hooks left it, when it is a record.
  std::optional<core::Gate> gate(const std::string& endpoint) const {
    auto text = platform::read_file(home() + "/.kiv-claude/" + core::gate_rel(endpoint));
    return text ? core::parse_gate(*text) : std::nullopt;
  }

  // Writes a file under the sandbox home, creating its folders.
  void write_home(const std::string& rel, std::string_view text) const {
    if (!platform::write_file_atomic(home() + "/" + rel, text)) throw std::runtime_error("cannot write " + rel);
  }

  RunResult run(const std::vector<std::string>& args, const std::string& stdin_text,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    auto before = kiv_calls().size();
    platform::SpawnSpec spec;
    spec.program = CLAUDE_KIV_BIN;
    spec.args = args;
    spec.stdin_text = stdin_text;
    spec.env = environment();
    spec.limit = limit;
    spec.output_cap = std::size_t{256} << 20;
    auto ran = platform::run_process(spec);
    RunResult result;
    if (ran.how == platform::Ended::Exited) result.status = ran.code;
    if (ran.how == platform::Ended::Signaled) result.status = -ran.code;
    result.out = std::move(ran.out);
    result.err = std::move(ran.err);
    auto calls = kiv_calls();
    result.calls.assign(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    result.env_file = env_file();
    return result;
  }
  RunResult run_hook(const std::string& event, const std::string& payload) const {
    return run({"hook", event}, payload);
  }

  // Every call the fake core received so far, in order.
  std::vector<KivCall> kiv_calls() const {
    std::vector<KivCall> calls;
    for (int n = 0;; ++n) {
      auto dir = root_ + "/kiv/calls/" + std::to_string(n);
      auto args = platform::read_file(dir + "/args");
      if (!args) break;
      KivCall call{*args, platform::read_file(dir + "/stdin").value_or(""), {}};
      call.env = read_env_lines(platform::read_file(dir + "/env").value_or(""));
      calls.push_back(std::move(call));
    }
    return calls;
  }
  std::string env_file() const { return platform::read_file(env_file_path()).value_or(""); }

 private:
  std::string next_reply_dir() {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", replies_++);
    auto dir = root_ + "/kiv/replies/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  static void put(const std::string& path, std::string_view text) {
    if (!platform::write_file_atomic(path, text)) throw std::runtime_error("cannot write " + path);
  }

  testing::TempDir dir_{"claude-kiv-e2e"};  // removed after the live claude is gone
  std::string root_ = dir_.path();
  std::map<std::string, std::string> env_;
  int replies_ = 0;
  int claude_replies_ = 0;
  pid_t claude_pid_ = 0;
};

// Endpoint "ep" in session "s1", its custody proven (no whoami), its
// transcript in the sandbox: the end-of-turn scan's world.
struct Session {
  static constexpr const char* CURSOR = ".kiv-claude/state/digest/ep.pos";
  Sandbox box;
  std::string transcript = box.root() + "/s1.jsonl";

  Session() {
    box.set_env("KIV_ENDPOINT_ID", "ep");
    box.write_home(".kiv-claude/state/session/ep.sid", "s1");
  }
  void write_transcript(std::string_view text) const {
    if (!platform::write_file_atomic(transcript, text)) throw std::runtime_error("transcript");
  }
  // A cursor at the start of this transcript: the scan is no first run.
  void at_start() const {
    box.write_home(CURSOR, "0");
    box.write_home(".kiv-claude/state/digest/ep.src", transcript);
  }
  std::string payload(const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json p{{"session_id", "s1"}, {"transcript_path", transcript}, {"cwd", box.root()}};
    p.update(extra);
    return p.dump();
  }
  // The cursor's offset as text; what is stored when it is no cursor.
  std::string cursor() const {
    const auto stored = platform::read_file(box.home() + "/" + CURSOR);
    if (!stored) return "<none>";
    const auto cursor = hook::decode_cursor(*stored);
    if (!cursor) return *stored;
    if (cursor->legacy) return std::to_string(cursor->legacy->offset);
    const auto mark = cursor->marks.find(transcript);
    return mark == cursor->marks.end() ? "<none>" : std::to_string(mark->second);
  }
  RunResult stop() const { return box.run_hook("Stop", payload()); }
  // How many calls the fake core received with exactly these arguments.
  std::size_t count(std::string_view line) const {
    std::size_t n = 0;
    for (const auto& call : box.kiv_calls()) n += call.args == line ? 1 : 0;
    return n;
  }
};

inline std::atomic<int> CHILDREN{0};  // names each background child's stderr file

// The built binary running in the background, as the core drives translate:
// stdin and stdout piped, stderr to a file of its own in the sandbox.
class Child {
 public:
  Child(const Sandbox& box, std::vector<std::string> args)
      : err_path_(box.root() + "/child-" + std::to_string(CHILDREN++) + ".err") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto env = box.environment().entries();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), CLAUDE_KIV_BIN);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, CLAUDE_KIV_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn");
    }
  }
  ~Child() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text) const {
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  }
  // The end of input.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next stdout line, or absent when none came within `wait`.
  std::optional<std::string> line(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        auto got = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return got;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status (minus the signal when killed), or -1 when it did not end within `wait`.
  int wait_exit(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      ::usleep(20000);
    }
    return -1;
  }
  std::string err() const { return platform::read_file(err_path_).value_or(""); }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace ckiv::e2e
