#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/files.h"

namespace ckiv::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  Fd read;
  Fd write;
};

tl::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// An interactive child shares the terminal: Ctrl-C and Ctrl-\\ are its to
// handle, and must not end this process while it waits (as system(3) does).
class TerminalSignalsIgnored {
 public:
  explicit TerminalSignalsIgnored(bool active) : active_(active) {
    if (!active_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int_);
    sigaction(SIGQUIT, &ignore, &old_quit_);
  }
  ~TerminalSignalsIgnored() {
    if (!active_) return;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  TerminalSignalsIgnored(const TerminalSignalsIgnored&) = delete;
  TerminalSignalsIgnored& operator=(const TerminalSignalsIgnored&) = delete;

 private:
  bool active_;
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
};

// Children whose groups end with this process when a stop signal ends it.
// A fixed table: the handler may only touch lock-free atomics.
constexpr std::size_t CHILD_SLOTS = 32;
std::array<std::atomic<pid_t>, CHILD_SLOTS> g_children{};
static_assert(std::atomic<pid_t>::is_always_lock_free);
constexpr std::array<int, 3> STOP_SIGNALS = {SIGTERM, SIGINT, SIGHUP};

void end_children_then_self(int sig) {
  for (auto& slot : g_children) {
    const pid_t pid = slot.load(std::memory_order_relaxed);
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
  // Blocked while the handler runs, it then ends this process as it would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Only signals left at their default: one the caller ignores or handles
// itself stays that way.
void forward_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : STOP_SIGNALS) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
        continue;
      }
      struct sigaction act {};
      act.sa_handler = end_children_then_self;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESTART;
      ::sigaction(sig, &act, nullptr);
    }
  });
}

// The running child in the table, until it is about to be reaped (its pid
// cannot be reused before that).
class ChildSlot {
 public:
  ChildSlot() = default;
  ~ChildSlot() { clear(); }
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;
  void hold(pid_t pid) {
    for (auto& slot : g_children) {
      pid_t empty = 0;
      if (slot.compare_exchange_strong(empty, pid)) {
        slot_ = &slot;
        return;
      }
    }
  }
  void clear() {
    if (slot_ != nullptr) slot_->store(0);
    slot_ = nullptr;
  }

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

bool names(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

std::vector<std::string> child_environment(const SpawnSpec& spec) {
  auto entries = spec.env.entries();
  std::erase_if(entries, [&](const std::string& entry) {
    return std::any_of(spec.removed.begin(), spec.removed.end(), [&](const auto& n) { return names(entry, n); }) ||
           std::any_of(spec.set.begin(), spec.set.end(), [&](const auto& kv) { return names(entry, kv.first); });
  });
  for (const auto& [name, value] : spec.set) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The child's stdin is whole before the child starts: a caller killed while
// handing it over must never leave a child that reads a cut text to its end.
tl::expected<Fd, int> stdin_file(std::string_view text) {
  Fd fd(::memfd_create("claude-kiv-stdin", MFD_CLOEXEC));
  if (!fd.ok()) {
    const char* tmp = std::getenv("TMPDIR");
    fd = Fd(::open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  }
  if (!fd.ok()) return tl::unexpected(errno);
  if (!write_all(fd.get(), text) || ::lseek(fd.get(), 0, SEEK_SET) != 0) return tl::unexpected(errno);
  return fd;
}

tl::expected<Fd, int> null_input() {
  Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return tl::unexpected(errno);
  return fd;
}

// Everything the child needs between fork and exec, built beforehand: the
// child of a threaded process may only make async-signal-safe calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  std::array<int, 3> stdio;  // the child's 0, 1, 2; -1 keeps the caller's
  const char* cwd;           // null: the caller's
  bool own_group;
  pid_t parent;
  int report_fd;  // receives errno when the child cannot reach exec
};

[[noreturn]] void child_fails(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void become_child(const ChildPlan& plan) {
  // Killed with its parent however the parent dies, so it never finishes
  // work the parent gave up on. The parent may already be gone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan.report_fd, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  if (plan.own_group && ::setpgid(0, 0) != 0) child_fails(plan.report_fd, errno);
  // Above the standard numbers first, so no dup2 below overwrites a source.
  std::array<int, 3> sources = plan.stdio;
  for (int& fd : sources) {
    if (fd >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) child_fails(plan.report_fd, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) child_fails(plan.report_fd, errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fails(plan.report_fd, errno);
  // No blocked signals, and SIGPIPE, SIGINT and SIGQUIT at their defaults,
  // even when this process blocks or ignores them. The stop-signal handler
  // must not run here: it would end the parent's other children.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    if (sig == SIGTERM || sig == SIGHUP) {
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != end_children_then_self) continue;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fails(plan.report_fd, errno);
}

// Starts the child; the errno of a failed start otherwise.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

// A child that leads its own group is held in `slot` from its first moment.
Started start_child(const ChildPlan& plan_in, ChildSlot& slot) {
  auto report = make_pipe();
  if (!report) return {-1, report.error()};
  ChildPlan plan = plan_in;
  plan.report_fd = report->write.get();
  plan.parent = ::getpid();
  // No handler may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) become_child(plan);
  const int fork_error = errno;
  if (pid > 0 && plan.own_group) {
    ::setpgid(pid, pid);  // either side may win; both set the same group
    slot.hold(pid);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report->write.close();
  if (pid < 0) return {-1, fork_error};
  int error = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    slot.clear();
    return {pid, error == 0 ? EINVAL : error};
  }
  return {pid, 0};
}

// Where the child's output goes, with the cap over both streams.
struct Capture {
  std::size_t cap;
  std::size_t total = 0;
  bool over = false;

  enum class Read { Data, Again, Closed };

  Read read_into(int fd, std::string& sink) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        auto got = static_cast<std::size_t>(n);
        auto room = cap - total;
        sink.append(buf, std::min(got, room));
        total += std::min(got, room);
        if (got > room) {
          over = true;
          return Read::Closed;
        }
        return Read::Data;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN ? Read::Again : Read::Closed;
    }
  }
};

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Exited, without reaping it yet.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

SpawnResult run_process(const SpawnSpec& spec) {
  SpawnResult result;
  const bool piped = spec.stdio == Stdio::Piped;
  if (piped) forward_stop_signals();
  TerminalSignalsIgnored terminal_guard(!piped);
  Fd in_fd, out_r, out_w, err_r, err_w;
  if (piped) {
    auto in = spec.stdin_text ? stdin_file(*spec.stdin_text) : null_input();
    auto out = in ? make_pipe() : tl::unexpected(in.error());
    auto err = out ? make_pipe() : tl::unexpected(out.error());
    if (!err) {
      result.code = err.error();
      return result;
    }
    in_fd = std::move(*in);
    out_r = std::move(out->read);
    out_w = std::move(out->write);
    err_r = std::move(err->read);
    err_w = std::move(err->write);
  }

  std::vector<std::string> argv_texts{spec.program};
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  auto env_texts = child_environment(spec);
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);
  ChildPlan plan{spec.program.c_str(),
                 argv.data(),
                 envp.data(),
                 {in_fd.get(), out_w.get(), err_w.get()},
                 spec.cwd ? spec.cwd->c_str() : nullptr,
                 piped,
                 0,
                 -1};
  ChildSlot slot;
  const Started started = start_child(plan, slot);
  in_fd.close();
  out_w.close();
  err_w.close();
  if (started.pid < 0 || started.error != 0) {
    if (started.pid > 0) wait_for(started.pid);
    result.code = started.error;
    return result;
  }
  const pid_t pid = started.pid;

  // A pidfd lets poll() wake on the child's exit; without one, poll in short steps.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Capture capture{spec.output_cap};
  const auto deadline = spec.limit ? Clock::now() + *spec.limit : Clock::time_point::max();
  bool exited = false;
  int status = 0;
  std::optional<Ended> killed;

  while (!exited) {
    auto left = spec.limit ? std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()
                           : static_cast<long long>(INT_MAX);
    if (left <= 0) {
      killed = Ended::TimedOut;
      break;
    }
    pollfd pfds[3];
    nfds_t count = 0;
    auto watch = [&](int fd) {
      if (fd >= 0) pfds[count++] = pollfd{fd, POLLIN, 0};
    };
    watch(out_r.get());
    watch(err_r.get());
    watch(pidfd.get());
    int timeout = static_cast<int>(std::min<long long>(left, pidfd.ok() ? INT_MAX : 5));
    if (::poll(pfds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      killed = Ended::TimedOut;
      break;
    }
    bool child_done = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (pfds[i].revents == 0) continue;
      int fd = pfds[i].fd;
      if (fd == out_r.get()) {
        if (capture.read_into(fd, result.out) == Capture::Read::Closed) out_r.close();
      } else if (fd == err_r.get()) {
        if (capture.read_into(fd, result.err) == Capture::Read::Closed) err_r.close();
      } else if (fd == pidfd.get()) {
        child_done = true;
      }
    }
    if (capture.over) {
      killed = Ended::OutputCapped;
      break;
    }
    if (child_done || (!pidfd.ok() && has_exited(pid))) {
      slot.clear();
      status = wait_for(pid);
      exited = true;
    }
  }

  if (killed) {
    // The group first: a grandchild holding the pipes must not outlive the deadline.
    if (piped) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    slot.clear();
    wait_for(pid);
    result.how = *killed;
    result.code = SIGKILL;
  } else {
    // Take what the child left in the pipes; a descendant holding them open
    // is not waited for.
    for (auto [fd, sink] : {std::pair{&out_r, &result.out}, std::pair{&err_r, &result.err}}) {
      // Without O_NONBLOCK the drain could wait on that descendant.
      if (!fd->ok() || ::fcntl(fd->get(), F_SETFL, O_NONBLOCK) != 0) continue;
      while (capture.read_into(fd->get(), *sink) == Capture::Read::Data) {
      }
    }
    if (capture.over) {
      result.how = Ended::OutputCapped;
    } else if (WIFEXITED(status)) {
      result.how = Ended::Exited;
      result.code = WEXITSTATUS(status);
    } else {
      result.how = Ended::Signaled;
      result.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
  }
  return result;
}

std::string ended_text(const SpawnResult& result, std::optional<std::chrono::milliseconds> limit, std::size_t cap) {
  switch (result.how) {
    case Ended::Exited: return "exit code: " + std::to_string(result.code);
    case Ended::Signaled: return "signal: " + std::to_string(result.code);
    case Ended::TimedOut:
      return "signal: " + std::to_string(result.code) + " (killed with its process group at the " +
             std::to_string(limit ? std::chrono::duration_cast<std::chrono::seconds>(*limit).count() : 0) +
             " s deadline)";
    case Ended::OutputCapped:
      return "signal: " + std::to_string(result.code) + " (killed with its process group after more than " +
             std::to_string(cap) + " bytes of output)";
    case Ended::StartFailed: break;
  }
  return std::string("could not be started: ") + std::strerror(result.code);
}

std::optional<std::string> find_on_path(const std::string& name, const std::string& path_list) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return executable(name) ? std::optional(name) : std::nullopt;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    auto end = std::min(path_list.find(':', start), path_list.size());
    std::string dir = path_list.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
      if (executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace ckiv::platform
