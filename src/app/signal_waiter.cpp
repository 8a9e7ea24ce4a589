/*
 * Carries SIGINT and SIGTERM to a stop source in two hops: the handler writes to an eventfd, and a
 * thread blocked reading it calls request_stop(), which may run callbacks and so does not belong
 * in a handler. The waiter owns both the descriptor and the thread.
 */
#include "app/signal_waiter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace q7 {

namespace {

// The handler only writes to an eventfd; a watcher thread turns that into
// the stop request.
volatile sig_atomic_t gWakeFd = -1;

void onSignal(int) {
  // write() may change errno under the code that was interrupted.
  int saved = errno;
  int fd = gWakeFd;
  uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  errno = saved;
}

void setDisposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

class EventfdSignalWaiter final : public SignalWaiter {
 public:
  EventfdSignalWaiter(std::stop_source& stop, int fd) : stop_(stop), wakeFd_(fd) {}

  Status start() {
    try {
      watcher_ = std::thread([this] {
        uint64_t v = 0;
        while (::read(wakeFd_, &v, sizeof v) < 0 && errno == EINTR) {
        }
        if (!quitting_) stop_.request_stop();
      });
    } catch (const std::system_error& e) {
      return fail(sysError("start signal watcher", e.code().value()));
    }
    // Set before the handler is installed, so that the first signal finds a descriptor.
    gWakeFd = wakeFd_;
    setDisposition(onSignal);
    return {};
  }

  ~EventfdSignalWaiter() override {
    if (watcher_.joinable()) {
      // Signals are ignored first, then quitting_ is set, then the thread is woken: in that order
      // the wake-up is not mistaken for a signal.
      setDisposition(SIG_IGN);
      quitting_ = true;
      uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
      watcher_.join();
      gWakeFd = -1;
    }
    ::close(wakeFd_);
  }

 private:
  std::stop_source& stop_;
  const int wakeFd_;
  std::atomic<bool> quitting_{false};
  std::thread watcher_;
};

}  // namespace

Result<std::unique_ptr<SignalWaiter>> catchStopSignals(std::stop_source& stop) {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return fail(sysError("eventfd", errno));
  auto waiter = std::make_unique<EventfdSignalWaiter>(stop, fd);
  // On failure the destructor has no thread to join and only closes fd.
  if (auto st = waiter->start(); !st) return fail(st.error());
  return std::unique_ptr<SignalWaiter>(std::move(waiter));
}

void restoreDefaultSignals() { setDisposition(SIG_DFL); }

}  // namespace q7
