/*
 * Counts bytes under mu_ and turns them into per-second rates by comparing them with the totals of
 * the previous report. The first report is made on the creating thread before the ticker starts;
 * the ticker thread makes the others until stop joins it.
 */
#include "tunnel/stats.h"

#include <chrono>

namespace q7 {

statsTracker::statsTracker(StatsFunc callback, Clock& clock)
    : clock_(clock), callback_(std::move(callback)) {
  startedAt_ = lastAt_ = clock_.now();
}

statsTracker::~statsTracker() { stop(); }

void statsTracker::start() {
  emit();
  // Without a callback every report would be a no-op: no ticker needed.
  if (!callback_) return;
  // The callback runs on this thread, so it must not call stop, which would make the thread join
  // itself.
  ticker_ = std::jthread([this](std::stop_token st) {
    while (clock_.sleepFor(std::chrono::seconds(1), st)) emit();
    emit();  // the last report, at stop
  });
}

void statsTracker::stop() {
  // Not mu_: the ticker's last emit needs that one while this call waits in join.
  std::lock_guard lk(stopMu_);
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
}

void statsTracker::addUpload(uint64_t n) {
  std::lock_guard lk(mu_);
  uploaded_ += n;
}

void statsTracker::addDownload(uint64_t n) {
  std::lock_guard lk(mu_);
  downloaded_ += n;
}

uint64_t statsTracker::uploaded() const {
  std::lock_guard lk(mu_);
  return uploaded_;
}

uint64_t statsTracker::downloaded() const {
  std::lock_guard lk(mu_);
  return downloaded_;
}

void statsTracker::emit() {
  if (!callback_) return;
  Stats s;
  uint64_t prevUp, prevDown;
  double elapsed;
  {
    std::lock_guard lk(mu_);
    WallTime now = clock_.now();
    elapsed = std::chrono::duration<double>(now - lastAt_).count();
    // The first report can come at the very instant of construction; 1 avoids a division by zero.
    if (elapsed <= 0) elapsed = 1;
    s.StartedAt = startedAt_;
    s.UploadedBytes = uploaded_;
    s.DownloadedBytes = downloaded_;
    prevUp = lastUp_;
    prevDown = lastDown_;
    lastAt_ = now;
    lastUp_ = uploaded_;
    lastDown_ = downloaded_;
  }
  // Going from 3000 to 5000 bytes in 2 s gives 1000 bytes per second.
  s.UploadBps = double(s.UploadedBytes - prevUp) / elapsed;
  s.DownloadBps = double(s.DownloadedBytes - prevDown) / elapsed;
  callback_(s);
}

std::shared_ptr<statsTracker> newStatsTracker(StatsFunc callback, Clock& clock) {
  std::shared_ptr<statsTracker> t(new statsTracker(std::move(callback), clock));
  t->start();
  return t;
}

}  // namespace q7
