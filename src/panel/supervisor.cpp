#include "panel/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::chrono::seconds reconnectDelay(int attempt) {
  constexpr std::chrono::seconds kMax{60};
  if (attempt <= 1) return std::chrono::seconds(1);
  if (attempt > 7) return kMax;
  return std::min(std::chrono::seconds(1 << (attempt - 1)), kMax);
}

tunnelSupervisor::tunnelSupervisor(std::string exe, ringLog& log, Grace grace)
    : tunnelSupervisor(std::move(exe), log, [&] {
        SupervisorOptions o;
        o.grace = grace;
        return o;
      }()) {}

tunnelSupervisor::tunnelSupervisor(std::string exe, ringLog& log, SupervisorOptions opts)
    : exe_(std::move(exe)), opts_(std::move(opts)), clock_(*opts_.clock), log_(log) {}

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
  std::jthread previous;
  {
    std::lock_guard lk(mu_);
    if (cmd_ || pending_) return fail("туннель уже запущен");
    previous = std::move(waiter_);
  }
  // The previous waiter has no child left and no restart to make: it is
  // returning (it may still need mu_ on the way). Let it end before the log
  // starts afresh.
  previous = {};

  std::lock_guard lk(mu_);
  if (cmd_ || pending_ || waiter_.joinable()) return fail("туннель уже запущен");
  settings_ = s;
  settings_.link = link;
  log_.reset();
  auto child = spawnLocked();
  if (!child) return fail(child.error());
  cmd_ = *child;
  wanted_ = true;
  attempt_ = 0;
  waiter_ = std::jthread([this, c = *child](std::stop_token st) { supervise(st, c); });
  return {};
}

Result<std::shared_ptr<tunnelSupervisor::Child>> tunnelSupervisor::spawnLocked() {
  TunnelCommand tc = tunnelCommand(settings_.link, settings_);
  log_.Write(tc.echo);
  const std::string& link = settings_.link;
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
  child->started = clock_.now();
  return child;
}

std::pair<int, std::optional<WallTime>> tunnelSupervisor::follow(Child& c) {
  ChildProcess& p = *c.proc;
  // Whole seconds: the status file keeps its times that way.
  const WallTime notBefore = std::chrono::floor<std::chrono::seconds>(c.started);
  std::optional<WallTime> connectedSince;
  std::chrono::steady_clock::time_point nextProbe{};
  auto probe = [&] {
    if (connectedSince || !opts_.connectedSince) return;
    auto now = std::chrono::steady_clock::now();
    if (now < nextProbe) return;
    nextProbe = now + std::chrono::milliseconds(500);
    if (auto since = opts_.connectedSince(); since && *since >= notBefore) connectedSince = *since;
  };
  char buf[8192];
  bool exited = false;
  for (int fd = p.outputFd(); fd >= 0;) {
    probe();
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
    std::lock_guard lk(c.m);
    c.exited = true;
  }
  c.cv.notify_all();
  return {status, connectedSince};
}

void tunnelSupervisor::supervise(std::stop_token st, std::shared_ptr<Child> c) {
  for (;;) {
    bool failed = true;
    std::chrono::seconds delay{0};
    int attempt = 0;
    std::stop_source wake;
    if (c) {
      auto [status, connectedSince] = follow(*c);
      failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      if (WIFSIGNALED(status) && opts_.childKilled) opts_.childKilled(describeExit(status).message());
      // Written while the child still counts as running, so that stop()
      // returns with the log complete.
      log_.Write(failed ? "туннель завершился: " + describeExit(status).message() : std::string("туннель остановлен"));
      bool restart = false;
      {
        std::lock_guard lk(mu_);
        if (cmd_ == c) cmd_.reset();
        // Only a failure of its own restarts the tunnel: an exit with status
        // 0 follows a SIGTERM from someone, and stop() clears wanted_ first.
        restart = failed && wanted_ && !st.stop_requested();
        if (restart) {
          if (connectedSince && clock_.now() - *connectedSince >= kReconnectResetAfter) attempt_ = 0;
          attempt = ++attempt_;
          delay = reconnectDelay(attempt);
          pending_ = true;
          wake_ = wake;
        }
      }
      if (!restart) return;
    } else {
      // The previous restart could not start a child at all.
      std::lock_guard lk(mu_);
      if (!wanted_ || st.stop_requested()) {
        pending_ = false;
        return;
      }
      attempt = ++attempt_;
      delay = reconnectDelay(attempt);
      pending_ = true;
      wake_ = wake;
    }
    log_.Write("переподключение через " + goDuration(delay) + " (попытка " + std::to_string(attempt) + ")");
    bool slept;
    {
      // stop() ends the wait through st; networkChanged() through wake alone,
      // and then the restart goes ahead.
      std::stop_callback chain(st, [&] { wake.request_stop(); });
      slept = clock_.sleepFor(delay, wake.get_token()) || !st.stop_requested();
    }

    Error spawnError;
    {
      std::lock_guard lk(mu_);
      // stop() clears both flags before it wakes us.
      if (!slept || !wanted_ || !pending_) {
        pending_ = false;
        return;
      }
      pending_ = false;
      auto child = spawnLocked();
      if (child) {
        cmd_ = c = *child;
        continue;
      }
      spawnError = child.error();
      c = nullptr;
      // Counts as pending until the next round decides, so that a start
      // meanwhile is still refused.
      pending_ = true;
    }
    log_.Write("туннель не запустился: " + spawnError.message());
  }
}

Status tunnelSupervisor::stop() {
  std::shared_ptr<Child> c;
  {
    std::lock_guard lk(mu_);
    wanted_ = false;
    pending_ = false;
    waiter_.request_stop();
    c = cmd_;
  }
  if (!c) return {};
  c->proc->signal(SIGTERM);
  {
    std::unique_lock lk(c->m);
    if (!c->cv.wait_for(lk, opts_.grace.term, [&] { return c->exited; })) {
      lk.unlock();
      c->proc->signal(SIGKILL);
    }
  }
  const auto until = std::chrono::steady_clock::now() + opts_.grace.kill;
  while (running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return {};
}

bool tunnelSupervisor::running() const {
  std::lock_guard lk(mu_);
  return cmd_ != nullptr;
}

void tunnelSupervisor::networkChanged() {
  bool woke;
  {
    std::lock_guard lk(mu_);
    woke = pending_ && wake_.request_stop();
  }
  if (woke) log_.Write("сеть изменилась: переподключение сейчас");
}

bool tunnelSupervisor::reconnecting() const {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace q7
