#include "panel/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/gotext.h"
#include "panel/link_handoff.h"
#include "protocol/config.h"

namespace q7 {

TunnelCommand tunnelCommand(const std::string& link, const TunnelSettings& s) {
  TunnelCommand c;
  c.args = {"-connect", "-transport", s.transport};
  std::vector<std::string> shown = {"-connect", "-link", maskLink(link), "-transport", s.transport};
  auto add = [&](std::initializer_list<std::string> words) {
    for (const auto& w : words) {
      c.args.push_back(w);
      shown.push_back(w);
    }
  };
  if (auto node = trimmed(s.node); !node.empty()) add({"-node", node});
  std::string route;
  if (s.routeMode == "full")
    route = "0.0.0.0/0";
  else if (s.routeMode == "limited")
    route = trimmed(s.routeCIDR);
  if (!route.empty()) add({"-route", route});
  if (s.ruDirect) add({"-ru-direct"});
  if (s.torrentBypass) add({"-torrent-bypass"});
  c.echo = "$ q7d " + joinStrings(shown, " ");
  return c;
}

tunnelSupervisor::tunnelSupervisor(std::string exe, ringLog& log, Grace grace)
    : exe_(std::move(exe)), grace_(grace), log_(log) {}

tunnelSupervisor::~tunnelSupervisor() {
  stop();
  std::jthread w;
  {
    std::lock_guard lk(mu_);
    w = std::move(waiter_);
  }
}

Status tunnelSupervisor::start(const TunnelSettings& s) {
  std::string link = normalizeLink(s.link);
  if (link.empty()) return fail("не задана ссылка q7://");
  std::lock_guard lk(mu_);
  if (cmd_) return fail("туннель уже запущен");
  // The previous child's waiter has cleared cmd_ and at most has its last
  // line to write: let it finish before the log starts afresh.
  if (waiter_.joinable()) waiter_.join();

  TunnelCommand tc = tunnelCommand(link, s);
  log_.reset();
  log_.Write(tc.echo);

  int linkPipe[2];
  if (::pipe2(linkPipe, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  // A link is far below the pipe's capacity: the write cannot block.
  ssize_t n = ::write(linkPipe[1], link.data(), link.size());
  ::close(linkPipe[1]);
  if (n != static_cast<ssize_t>(link.size())) {
    ::close(linkPipe[0]);
    return fail(sysError("write link", errno));
  }
  ChildSpec spec;
  spec.argv.push_back(exe_);
  spec.argv.insert(spec.argv.end(), tc.args.begin(), tc.args.end());
  spec.extraEnv.push_back(std::string(kLinkFdEnv) + "=" + std::to_string(kLinkFd));
  spec.passFd = linkPipe[0];
  auto proc = ChildProcess::spawn(spec);
  ::close(linkPipe[0]);
  if (!proc) return fail(proc.error());

  auto child = std::make_shared<Child>();
  child->proc = std::move(*proc);
  cmd_ = child;
  waiter_ = std::jthread([this, child] { wait(child); });
  return {};
}

void tunnelSupervisor::wait(std::shared_ptr<Child> c) {
  ChildProcess& p = *c->proc;
  char buf[8192];
  bool exited = false;
  for (int fd = p.outputFd(); fd >= 0;) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, exited ? 0 : 200);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        log_.Write(std::string_view(buf, static_cast<size_t>(got)));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;
      continue;
    }
    if (exited) break;  // drained what the child left in the pipe
    // Something the child started may hold the output open after it ended.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
      exited = true;
  }
  p.closeOutput();
  p.awaitExit();
  int status = p.collect();
  {
    std::lock_guard lk(c->m);
    c->exited = true;
  }
  c->cv.notify_all();
  {
    std::lock_guard lk(mu_);
    if (cmd_ == c) cmd_.reset();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    log_.Write("туннель остановлен");
  else
    log_.Write("туннель завершился: " + describeExit(status).message());
}

Status tunnelSupervisor::stop() {
  std::shared_ptr<Child> c;
  {
    std::lock_guard lk(mu_);
    c = cmd_;
  }
  if (!c) return {};
  c->proc->signal(SIGTERM);
  {
    std::unique_lock lk(c->m);
    if (!c->cv.wait_for(lk, grace_.term, [&] { return c->exited; })) {
      lk.unlock();
      c->proc->signal(SIGKILL);
    }
  }
  const auto until = std::chrono::steady_clock::now() + grace_.kill;
  while (running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return {};
}

bool tunnelSupervisor::running() const {
  std::lock_guard lk(mu_);
  return cmd_ != nullptr;
}

}  // namespace q7
