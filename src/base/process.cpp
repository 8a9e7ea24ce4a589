#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>

extern char** environ;

namespace q7 {

CommandResult SystemRunner::run(const std::vector<std::string>& argv) {
  CommandResult res;
  if (argv.empty()) {
    res.error = Error("exec: no command");
    return res;
  }
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    res.error = sysError("pipe", errno);
    return res;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    res.error = sysError("pipe", errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (rc == ENOENT)
      res.error = Error("exec: \"" + argv[0] + "\": executable file not found in $PATH", ErrorKind::None, rc);
    else
      res.error = sysError("fork/exec " + argv[0], rc);
    return res;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        res.combined.append(buf, static_cast<size_t>(n));
        if (i == 0) res.stdoutText.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    res.ok = true;
  } else if (WIFEXITED(status)) {
    res.error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string desc = strsignal(WTERMSIG(status));
    if (!desc.empty()) desc[0] = static_cast<char>(std::tolower(desc[0]));
    res.error = Error("signal: " + desc);
  }
  return res;
}

ProcessRunner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace q7
