#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace ckiv::platform {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child that stops reading its stdin must not kill this process with
// SIGPIPE: block it for the exchange and discard what the exchange raised.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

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

}  // namespace

SpawnResult run_process(const SpawnSpec& spec) {
  SpawnResult result;
  const bool piped = spec.stdio == Stdio::Piped;
  SigpipeBlock sigpipe_guard;
  TerminalSignalsIgnored terminal_guard(!piped);
  int in_r = -1, in_w = -1, out_r = -1, out_w = -1, err_r = -1, err_w = -1;
  auto close_all = [&] {
    for (int* fd : {&in_r, &in_w, &out_r, &out_w, &err_r, &err_w}) close_fd(*fd);
  };
  auto open_pipe = [](int& r, int& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  };
  if (piped && ((spec.stdin_text && !open_pipe(in_r, in_w)) || !open_pipe(out_r, out_w) || !open_pipe(err_r, err_w))) {
    result.code = errno;
    close_all();
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped) {
    if (spec.stdin_text) {
      posix_spawn_file_actions_adddup2(&actions, in_r, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_w, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w, 2);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
  // The child starts with no blocked signals and SIGPIPE, SIGINT and SIGQUIT
  // at their defaults, even when this process blocks or ignores them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (piped) {
    // Its own group, so the deadline can kill everything it started.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_texts{spec.program};
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  auto env_texts = child_environment(spec);
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in_r);
  close_fd(out_w);
  close_fd(err_w);
  if (rc != 0) {
    result.code = rc;
    close_all();
    return result;
  }

  std::string_view to_write = spec.stdin_text ? std::string_view(*spec.stdin_text) : std::string_view();
  if (in_w >= 0 && to_write.empty()) close_fd(in_w);
  if (in_w >= 0) ::fcntl(in_w, F_SETFL, O_NONBLOCK);
  // A pidfd lets poll() wake on the child's exit; without one, poll in short steps.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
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
    pollfd pfds[4];
    nfds_t count = 0;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) pfds[count++] = pollfd{fd, events, 0};
    };
    watch(in_w, POLLOUT);
    watch(out_r, POLLIN);
    watch(err_r, POLLIN);
    watch(pidfd, POLLIN);
    int timeout = static_cast<int>(std::min<long long>(left, pidfd >= 0 ? INT_MAX : 5));
    if (::poll(pfds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      killed = Ended::TimedOut;
      break;
    }
    bool child_done = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (pfds[i].revents == 0) continue;
      int fd = pfds[i].fd;
      if (fd == in_w) {
        ssize_t n = ::write(in_w, to_write.data(), std::min<std::size_t>(to_write.size(), 65536));
        if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
        // EPIPE: the child will not read the rest.
        if (to_write.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(in_w);
      } else if (fd == out_r) {
        if (capture.read_into(out_r, result.out) == Capture::Read::Closed) close_fd(out_r);
      } else if (fd == err_r) {
        if (capture.read_into(err_r, result.err) == Capture::Read::Closed) close_fd(err_r);
      } else if (fd == pidfd) {
        child_done = true;
      }
    }
    if (capture.over) {
      killed = Ended::OutputCapped;
      break;
    }
    if (child_done) {
      status = wait_for(pid);
      exited = true;
    } else if (pidfd < 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
    }
  }

  if (killed) {
    // The group first: a grandchild holding the pipes must not outlive the deadline.
    if (piped) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_for(pid);
    result.how = *killed;
    result.code = SIGKILL;
  } else {
    // Take what the child left in the pipes; a descendant holding them open
    // is not waited for.
    for (auto [fd, sink] : {std::pair{&out_r, &result.out}, std::pair{&err_r, &result.err}}) {
      if (*fd < 0) continue;
      ::fcntl(*fd, F_SETFL, O_NONBLOCK);
      while (capture.read_into(*fd, *sink) == Capture::Read::Data) {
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
  close_fd(pidfd);
  close_all();
  return result;
}

std::string ended_text(const SpawnResult& result, std::optional<std::chrono::milliseconds> limit, std::size_t cap) {
  switch (result.how) {
    case Ended::Exited:
      return "exit code: " + std::to_string(result.code);
    case Ended::Signaled:
      return "signal: " + std::to_string(result.code);
    case Ended::TimedOut:
      return "signal: " + std::to_string(result.code) + " (killed with its process group at the " +
             std::to_string(limit ? std::chrono::duration_cast<std::chrono::seconds>(*limit).count() : 0) +
             " s deadline)";
    case Ended::OutputCapped:
      return "signal: " + std::to_string(result.code) + " (killed with its process group after more than " +
             std::to_string(cap) + " bytes of output)";
    case Ended::StartFailed:
      break;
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
