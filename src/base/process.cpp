/*
 * Starts external programs with posix_spawnp and turns the way they end into text errors. One path
 * runs a command to completion: it loads the input into a pipe, spawns, drains both output pipes,
 * then reaps, killing the process group once a time limit passes. The other returns an owner
 * object for a long-lived child, whose output the caller reads and whose exit is collected once
 * under a mutex. In both, the parent drops its copies of the child's pipe ends so that end of file
 * can arrive.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/gotext.h"

extern char** environ;

namespace q7 {

namespace {

class FdCloser {
 public:
  // Holds pointers, not values, so the closer sees later changes: setting a variable to -1 after
  // closing it or handing it on takes that descriptor out of the cleanup.
  explicit FdCloser(std::initializer_list<int*> fds) : fds_(fds) {}
  ~FdCloser() {
    for (int* fd : fds_)
      if (*fd >= 0) ::close(*fd);
  }

 private:
  std::vector<int*> fds_;
};

// Puts the whole input into a pipe before the child starts, so feeding it can
// never wait on the child (nor raise SIGPIPE when the child ends early).
Status fillInputPipe(int fd, const std::string& input) {
  // A Linux pipe holds 65536 bytes by default, so up to that size nothing is resized. An input of
  // 100000 bytes asks for at least that capacity, and the size is read back before writing.
  if (input.size() > 65536) {
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(input.size())) < 0 ||
        ::fcntl(fd, F_GETPIPE_SZ) < static_cast<int>(input.size()))
      return fail(Error("exec: command input of " + std::to_string(input.size()) + " bytes is too large"));
  }
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(fd, input.data() + off, input.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write command input", errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Error describeExit(int status) {
  if (WIFEXITED(status)) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  std::string desc = WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "unknown status";
  if (!desc.empty()) desc[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(desc[0])));
  return Error("signal: " + desc);
}

namespace {

// Default dispositions for every signal, an empty mask, a process group of its own.
void initChildAttr(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setsigmask(attr, &none);
  // Group 0 makes the child's own pid its group id, which is what lets run() kill the group with a
  // negative pid.
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

Error spawnError(const std::string& prog, int rc) {
  if (rc == ENOENT) return Error("exec: \"" + prog + "\": executable file not found in $PATH", ErrorKind::None, rc);
  return sysError("fork/exec " + prog, rc);
}

}  // namespace

CommandResult SystemRunner::run(const std::vector<std::string>& argv, const CommandOptions& opts) {
  CommandResult res;
  if (argv.empty()) {
    res.error = Error("exec: no command");
    return res;
  }
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  FdCloser closer{&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &inPipe[0], &inPipe[1]};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      (!opts.input.empty() && pipe2(inPipe, O_CLOEXEC) != 0)) {
    res.error = sysError("pipe", errno);
    return res;
  }
  if (!opts.input.empty()) {
    if (auto st = fillInputPipe(inPipe[1], opts.input); !st) {
      res.error = st.error();
      return res;
    }
    ::close(inPipe[1]);
    inPipe[1] = -1;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves the copies on the standard descriptors without close-on-exec, so they survive the
  // exec while the O_CLOEXEC originals vanish.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (inPipe[0] >= 0)
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  // Default dispositions for every signal and an empty mask: the daemon
  // ignores SIGINT and SIGTERM during its teardown, and a child must not
  // inherit that. Its own process group lets a time limit kill everything
  // the command started.
  posix_spawnattr_t attr;
  initChildAttr(&attr);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends: while it holds one, the read loop below would not see end
  // of file.
  for (int* fd : {&outPipe[1], &errPipe[1], &inPipe[0]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (rc != 0) {
    res.error = spawnError(argv[0], rc);
    return res;
  }

  using Steady = std::chrono::steady_clock;
  const bool limited = opts.timeLimit.count() > 0;
  const auto deadline = Steady::now() + opts.timeLimit;
  bool expired = false;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    int waitMs = -1;
    if (limited) {
      // Rounded up: 0.3 ms left gives a 1 ms wait, where rounding down would end the command
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) {
        expired = true;
        break;
      }
      // The cap keeps the value within int for long limits; the loop recomputes the rest after
      // each minute.
      waitMs = static_cast<int>(std::min<long long>(left, 60'000));
    }
    int n = poll(fds, 2, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a stream marked -1 takes no further part. A hang-up
      // still leads to read, which hands over buffered bytes before it reports the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        res.combined.append(buf, static_cast<size_t>(got));
        if (i == 0) res.stdoutText.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Return the current values to the closer: a stream left open by the time limit is closed on
  // return, a finished one is already -1.
  outPipe[0] = fds[0].fd;
  errPipe[0] = fds[1].fd;

  int status = 0;
  if (limited && !expired) {
    // The output is complete; the command may still be exiting (or may have
    // closed its output and gone on).
    for (;;) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (Steady::now() >= deadline) {
        expired = true;
        break;
      }
      ::usleep(1000);
    }
  }
  // The child has not been reaped on this path, so its pid still belongs to it. The negative pid
  // reaches whatever stayed in its group.
  if (expired) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  if (!limited || expired) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (expired) {
    res.error = Error("killed after the time limit of " + goDuration(opts.timeLimit), ErrorKind::Timeout);
    return res;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    res.ok = true;
  else
    res.error = describeExit(status);
  return res;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildSpec& spec) {
  if (spec.argv.empty()) return fail("exec: no command");
  int outPipe[2] = {-1, -1};
  FdCloser closer{&outPipe[0], &outPipe[1]};
  if (pipe2(outPipe, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  // This comes after the copies to 1 and 2, because the pipe's write end may itself be descriptor
  // 3 and would be overwritten here.
  if (spec.passFd >= 0) posix_spawn_file_actions_adddup2(&fa, spec.passFd, 3);
  // Nothing else of ours goes along: a long-lived child would otherwise hold
  // whatever the parent had open at that moment without close-on-exec (an
  // accepted HTTP connection of the panel stays open for the child's life).
  posix_spawn_file_actions_addclosefrom_np(&fa, spec.passFd >= 0 ? 4 : 3);
  posix_spawnattr_t attr;
  initChildAttr(&attr);

  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  for (const auto& extra : spec.extraEnv) {
    // The name keeps its '=': "PATH=/x" gives "PATH=", which matches the old PATH entry but not
    // PATHEXT. Of two extras with one name the later wins.
    auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(envStore, [&](const std::string& v) { return v.starts_with(name); });
    envStore.push_back(extra);
  }
  std::vector<char*> envp;
  // Pointers are taken only once envStore has stopped growing, since a reallocation would
  // invalidate them.
  for (auto& v : envStore) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  outPipe[1] = -1;
  if (rc != 0) return fail(spawnError(spec.argv[0], rc));
  ::fcntl(outPipe[0], F_SETFL, ::fcntl(outPipe[0], F_GETFL) | O_NONBLOCK);
  int out = outPipe[0];
  outPipe[0] = -1;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out));
}

ChildProcess::~ChildProcess() {
  closeOutput();
  // Never leave a zombie behind: an owner that gives up the child kills it.
  if (!collected()) {
    signal(SIGKILL);
    collect();
  }
}

void ChildProcess::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

// WNOWAIT leaves the exited child waitable, so its pid stays reserved until collect(). The mutex
// is not taken, so signal() works from another thread during the wait.
void ChildProcess::awaitExit() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void ChildProcess::signal(int sig) {
  std::lock_guard lk(mu_);
  // Checking and sending under the mutex that collect() reaps under keeps the two apart. Only the
  // child itself is signalled, not its group.
  if (!collected_) ::kill(pid_, sig);
}

// Later calls return the stored status without waiting. The mutex is held through waitpid, so
// signal() and collected() block until the child exits; calling awaitExit() first keeps that
// short.
int ChildProcess::collect() {
  std::lock_guard lk(mu_);
  if (!collected_) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
    collected_ = true;
  }
  return status_;
}

bool ChildProcess::collected() {
  std::lock_guard lk(mu_);
  return collected_;
}

ProcessRunner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace q7
