/*
 * Runs one detached thread that takes offered routes from a bounded queue, passes new ones to the
 * network layer and keeps the time each was last seen for the saved file. The hook only queues and
 * signals, and a ticker thread only raises flags; the worker turns both into work. They meet in
 * one state block under its mutex, while the record and its dirty mark belong to the worker thread
 * alone. A stop abandons what is still queued, ends the ticker and then saves unsaved changes.
 */
#include "routing/direct_worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace q7 {
namespace {

struct workerState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool stopped = false;
  bool reassertDue = false;
  bool saveDue = false;
  std::atomic<bool> stopFlag{false};
  Once stopOnce;
};

int64_t unixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// Raises the reassert and save flags on their periods, in the clock's time.
void runTicker(std::stop_token st, const std::shared_ptr<workerState>& s, Clock& clock) {
  WallTime nextReassert = clock.now() + kDirectReassertEvery;
  WallTime nextSave = clock.now() + kDirectSaveEvery;
  for (;;) {
    auto wait = std::min(nextReassert, nextSave) - clock.now();
    if (wait > decltype(wait)::zero() && !clock.sleepFor(wait, st)) return;
    if (st.stop_requested()) return;
    WallTime now = clock.now();
    std::lock_guard lk(s->mu);
    // A late wake raises the flag once, however many periods passed: woken 95 s after the start
    // with 30 s due, the deadline moves to 120 s and keeps its phase.
    if (now >= nextReassert) {
      s->reassertDue = true;
      while (nextReassert <= now) nextReassert += kDirectReassertEvery;
    }
    if (now >= nextSave) {
      s->saveDue = true;
      while (nextSave <= now) nextSave += kDirectSaveEvery;
    }
    s->cv.notify_all();
  }
}

class worker {
 public:
  worker(DirectWorkerOptions opts, std::shared_ptr<workerState> s) : o_(std::move(opts)), s_(std::move(s)) {
    if (o_.restored) record_ = std::move(*o_.restored);
  }

  void run() {
    std::jthread ticker([s = s_, clock = o_.clock](std::stop_token st) { runTicker(st, s, *clock); });
    for (;;) {
      std::unique_lock lk(s_->mu);
      // Each pass does one thing, in the order stop, reassert, save, route, so a full queue cannot
      // hold back the periodic work. The mutex is released before the slow calls, which keeps the
      // hook from waiting on them.
      s_->cv.wait(lk, [&] { return s_->stopped || s_->reassertDue || s_->saveDue || !s_->queue.empty(); });
      if (s_->stopped) break;
      if (s_->reassertDue) {
        s_->reassertDue = false;
        lk.unlock();
        o_.net->ReassertDirectSet();
        continue;
      }
      if (s_->saveDue) {
        s_->saveDue = false;
        lk.unlock();
        if (dirty_) save();
        continue;
      }
      std::string route = std::move(s_->queue.front());
      s_->queue.pop_front();
      lk.unlock();
      learn(route);
    }
    // Leaving the loop body released the mutex, which the ticker may need for a last pass before
    // it can be joined.
    ticker.request_stop();
    ticker.join();
    if (dirty_) save();
  }

 private:
  // A route already in the record, restored ones included, only gets a newer time and no network
  // call. A new one enters the record after AddDirectRoute succeeds, so a failed route is tried
  // again when next offered.
  void learn(const std::string& route) {
    int64_t now = unixSeconds(*o_.clock);  // the time the route was seen, not the time its command finished
    auto it = record_.find(route);
    if (it == record_.end()) {
      if (record_.size() >= kLearnedRouteLimit) {
        // Forgetting the oldest only keeps it out of the file; its route stays
        // installed until the tunnel closes.
        auto oldest = std::min_element(record_.begin(), record_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        record_.erase(oldest);
      }
      if (!o_.net->AddDirectRoute(route)) return;
      it = record_.emplace(route, 0).first;
    }
    it->second = now;
    dirty_ = true;
  }

  void save() {
    if (auto st = persistDirectRoutes(record_, o_.suffix, o_.dir); !st) {
      emit(o_.log, "ru-direct: could not persist learned routes: " + st.error().message());
      return;
    }
    // Reached only after a successful write; a failed save leaves the mark set and the next save
    // period tries again.
    dirty_ = false;
  }

  DirectWorkerOptions o_;
  std::shared_ptr<workerState> s_;
  LearnedRoutes record_;
  bool dirty_ = false;
};

}  // namespace

DirectWorker startDirectWorker(DirectWorkerOptions opts) {
  auto s = std::make_shared<workerState>();
  WaitGroup* tasks = opts.tasks;
  // Counted before the thread exists, so a waiter cannot find the group empty while the worker is
  // still starting. The worker object is destroyed before done() is called.
  if (tasks) tasks->add(1);
  std::thread([s, tasks, opts = std::move(opts)]() mutable {
    {
      worker w(std::move(opts), s);
      w.run();
    }
    if (tasks) tasks->done();
  }).detach();

  DirectWorker w;
  w.hook = [s](const std::string& route) {
    if (s->stopFlag.load(std::memory_order_acquire)) return;
    std::lock_guard lk(s->mu);
    if (s->stopped || s->queue.size() >= kDirectRouteQueue) return;
    s->queue.push_back(route);
    s->cv.notify_one();
  };
  w.stop = [s] {
    s->stopOnce.run([&] {
      s->stopFlag.store(true, std::memory_order_release);
      std::lock_guard lk(s->mu);
      s->stopped = true;
      s->cv.notify_all();
    });
  };
  return w;
}

}  // namespace q7
