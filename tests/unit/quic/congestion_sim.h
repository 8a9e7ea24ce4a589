#pragma once
// Virtual-time drivers for congestion controllers. BottleneckLink: one FIFO
// bottleneck with a drop-tail buffer, random loss (fixed seed) in front of it
// and a fixed one-way delay. BottleneckSim drives a controller through its
// hooks only: a greedy sender over that link, the same delay back, and a
// receiver that acknowledges every packet at once. Loss detection: three
// packets acknowledged beyond a missing one, or a probe timeout when nothing
// is left to acknowledge.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "quic/congestion/send_algorithm.h"
#include "quic/rtt_stats.h"

namespace q7::quic::sim {

using namespace std::chrono_literals;

inline Time at(Duration d) { return Time(std::chrono::seconds(1000)) + d; }

struct Link {
  uint64_t rateBytesPerSec = 2500000;  // 20 Mbit/s
  Duration oneWay = 20ms;
  double lossRate = 0;
  uint64_t bufferBytes = 100000;
  uint64_t seed = 7;
};

// The forward path: packets enter at the sender and arrive at the far end
// after waiting their turn at the bottleneck rate plus the one-way delay.
class BottleneckLink {
 public:
  explicit BottleneckLink(Link link) : link_(link), rng_(link.seed) {}

  const Link& link() const { return link_; }

  // A packet of `size` bytes sent at `now`: its arrival time, or none when
  // it is lost at random or finds the buffer full.
  std::optional<Time> enter(Time now, uint64_t size) {
    if (link_.lossRate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < link_.lossRate) {
      ++randomLosses;
      return std::nullopt;
    }
    if (queueBytes(now) + size > link_.bufferBytes) {
      ++bufferDrops;
      return std::nullopt;
    }
    Time start = std::max(now, freeAt_);
    freeAt_ = start + Duration(int64_t(size * 1000000000ull / link_.rateBytesPerSec));
    return freeAt_ + link_.oneWay;
  }

  // Bytes waiting in the bottleneck buffer at `now`.
  uint64_t queueBytes(Time now) const {
    if (freeAt_ <= now) return 0;
    return uint64_t(std::chrono::duration<double>(freeAt_ - now).count() * double(link_.rateBytesPerSec));
  }

  uint64_t randomLosses = 0, bufferDrops = 0;

 private:
  Link link_;
  std::mt19937_64 rng_;
  Time freeAt_{};
};

class BottleneckSim {
 public:
  // Called after every event the controller saw.
  using Observer = std::function<void(const BottleneckSim&)>;

  BottleneckSim(SendAlgorithm& cc, Link link, uint64_t packetSize = 1280)
      : cc_(cc), link_(link), size_(packetSize) {
    cc_.SetRTTStatsProvider(&rtt_);
    now_ = at(0ns);
  }

  void setObserver(Observer o) { observer_ = std::move(o); }

  void runUntil(Duration until) {
    Time end = at(until);
    while (now_ < end) {
      trySend();
      Time next = end;
      if (!acks_.empty()) next = std::min(next, acks_.front().at);
      if (cc_.CanSend(inFlight_) && !cc_.HasPacingBudget(now_)) {
        Time t = cc_.TimeUntilSend(inFlight_);
        next = std::min(next, std::max(t, now_ + 1us));
      }
      Time pto = ptoDeadline();
      next = std::min(next, pto);
      now_ = std::max(next, now_);
      if (!acks_.empty() && acks_.front().at <= now_) {
        processAcks();
      } else if (pto <= now_) {
        firePto();
      }
    }
  }

  Time now() const { return now_; }
  Duration elapsed() const { return now_ - at(0ns); }
  uint64_t inFlight() const { return inFlight_; }
  // Bytes waiting in the bottleneck buffer right now.
  uint64_t queueBytes() const { return link_.queueBytes(now_); }
  // Bytes the receiver got in [from, to).
  uint64_t deliveredBetween(Duration from, Duration to) const {
    uint64_t sum = 0;
    for (const auto& d : deliveries_) {
      if (d.at >= at(from) && d.at < at(to)) sum += d.bytes;
    }
    return sum;
  }
  uint64_t lostPackets() const { return lostCount_; }
  uint64_t sentPackets() const { return uint64_t(nextPn_); }

 private:
  struct Sent {
    PacketNumber pn;
    Time sentAt;
    bool acked = false;
    bool lost = false;
  };
  struct Ack {
    Time at;
    PacketNumber pn;
  };
  struct Delivery {
    Time at;
    uint64_t bytes;
  };

  void trySend() {
    while (cc_.CanSend(inFlight_) && cc_.HasPacingBudget(now_)) sendOne();
  }

  void sendOne() {
    PacketNumber pn = nextPn_++;
    cc_.OnPacketSent(now_, inFlight_, pn, size_, true);
    inFlight_ += size_;
    sent_.push_back({pn, now_});
    auto arrival = link_.enter(now_, size_);
    if (!arrival) return;
    deliveries_.push_back({*arrival, size_});
    acks_.push_back({*arrival + link_.link().oneWay, pn});
  }

  Sent* find(PacketNumber pn) {
    if (sent_.empty() || pn < sent_.front().pn) return nullptr;
    size_t i = size_t(pn - sent_.front().pn);
    return i < sent_.size() ? &sent_[i] : nullptr;
  }

  void processAcks() {
    acked_.clear();
    lost_.clear();
    uint64_t prior = inFlight_;
    Time largestSent{};
    while (!acks_.empty() && acks_.front().at <= now_) {
      Sent* s = find(acks_.front().pn);
      acks_.pop_front();
      if (s == nullptr || s->acked || s->lost) continue;
      s->acked = true;
      acked_.push_back({s->pn, size_, now_});
      largestAcked_ = std::max(largestAcked_, s->pn);
      largestSent = s->sentAt;
    }
    if (acked_.empty()) return;
    rtt_.update(now_ - largestSent, 0ns);
    for (auto& s : sent_) {
      if (s.pn + 3 > largestAcked_) break;
      if (!s.acked && !s.lost) {
        s.lost = true;
        lost_.push_back({s.pn, size_});
      }
    }
    finish(prior);
  }

  Time ptoDeadline() const {
    if (inFlight_ == 0 || !acks_.empty()) return Time::max();
    for (const auto& s : sent_) {
      if (!s.acked && !s.lost) return s.sentAt + 2 * rtt_.SmoothedRTT() + 10ms;
    }
    return Time::max();
  }

  void firePto() {
    acked_.clear();
    lost_.clear();
    uint64_t prior = inFlight_;
    for (auto& s : sent_) {
      if (!s.acked && !s.lost) {
        s.lost = true;
        lost_.push_back({s.pn, size_});
      }
    }
    finish(prior);
  }

  void finish(uint64_t prior) {
    inFlight_ -= (acked_.size() + lost_.size()) * size_;
    lostCount_ += lost_.size();
    cc_.OnCongestionEventEx(prior, now_, acked_, lost_);
    while (!sent_.empty() && (sent_.front().acked || sent_.front().lost)) sent_.pop_front();
    if (observer_) observer_(*this);
  }

  SendAlgorithm& cc_;
  BottleneckLink link_;
  uint64_t size_;
  RTTStats rtt_;
  Time now_;
  uint64_t inFlight_ = 0;
  PacketNumber nextPn_ = 0;
  PacketNumber largestAcked_ = -1;
  uint64_t lostCount_ = 0;
  std::deque<Sent> sent_;
  std::deque<Ack> acks_;
  std::vector<Delivery> deliveries_;
  std::vector<AckedPacketInfo> acked_;
  std::vector<LostPacketInfo> lost_;
  Observer observer_;
};

// A sender that ignores the controller's window and pacing and sends one
// packet every `interval`; each packet is acknowledged `rtt` later unless
// `isLost` says otherwise, in which case the acknowledgement of the third
// later packet reports it lost. Every acknowledgement is its own event.
// Gives the controller exactly known delivery rates and RTTs.
class PacedFlow {
 public:
  PacedFlow(SendAlgorithm& cc, Duration interval, Duration rtt, uint64_t packetSize = 1000)
      : cc_(cc), interval_(interval), rtt_(rtt), size_(packetSize) {}

  std::function<bool(PacketNumber)> isLost = [](PacketNumber) { return false; };

  // Runs for `d` more; observer after every congestion event.
  void run(Duration d, const std::function<void()>& observer = {}) {
    Time end = now_ + d;
    while (true) {
      Time nextSend = lastSend_ == Time{} ? now_ : lastSend_ + interval_;
      Time nextAck = pending_.empty() ? Time::max() : pending_.front().sentAt + rtt_;
      Time next = std::min(nextSend, nextAck);
      if (next >= end) {
        now_ = end;
        return;
      }
      now_ = next;
      if (nextAck <= nextSend) {
        Pkt p = pending_.front();
        pending_.pop_front();
        prior_ = inFlight_;
        acked_.clear();
        lost_.clear();
        if (isLost(p.pn)) {
          lostPending_.push_back(p.pn);
          continue;
        }
        acked_.push_back({p.pn, size_, now_});
        inFlight_ -= size_;
        while (!lostPending_.empty() && lostPending_.front() + 3 <= p.pn) {
          lost_.push_back({lostPending_.front(), size_});
          lostPending_.pop_front();
          inFlight_ -= size_;
        }
        cc_.OnCongestionEventEx(prior_, now_, acked_, lost_);
        if (observer) observer();
      } else {
        cc_.OnPacketSent(now_, inFlight_, nextPn_, size_, true);
        pending_.push_back({nextPn_++, now_});
        inFlight_ += size_;
        lastSend_ = now_;
      }
    }
  }

  Time now() const { return now_; }
  uint64_t inFlight() const { return inFlight_; }

 private:
  struct Pkt {
    PacketNumber pn;
    Time sentAt;
  };
  SendAlgorithm& cc_;
  Duration interval_, rtt_;
  uint64_t size_;
  Time now_ = at(0ns);
  Time lastSend_{};
  PacketNumber nextPn_ = 0;
  uint64_t inFlight_ = 0, prior_ = 0;
  std::deque<Pkt> pending_;
  std::deque<PacketNumber> lostPending_;
  std::vector<AckedPacketInfo> acked_;
  std::vector<LostPacketInfo> lost_;
};

}  // namespace q7::quic::sim
